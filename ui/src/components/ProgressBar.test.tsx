import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ProgressBar } from "./ProgressBar";

describe("ProgressBar", () => {
  it.each([
    [0, "4%"],
    [3, "4%"],
    [4, "4%"],
    [57, "57%"],
    [100, "100%"],
  ])("at %i%% reports the value and draws %s", (percent, width) => {
    render(<ProgressBar percent={percent} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe(String(percent));
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
    expect(bar.firstElementChild!.className).toBe("progress-fill");
  });

  it("adds the caller's fill class", () => {
    render(<ProgressBar percent={10} fillClassName="update-fill" />);
    expect(screen.getByRole("progressbar").firstElementChild!.className).toBe("progress-fill update-fill");
  });
});
