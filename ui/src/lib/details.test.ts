import { describe, expect, it } from "vitest";
import { splitDetails } from "./details";

describe("splitDetails", () => {
  it.each([
    ["Plain.", { message: "Plain.", detail: null }],
    [
      "The sign-in could not finish.\n\nDetails: Failed to connect to 127.0.0.1 port 9",
      { message: "The sign-in could not finish.", detail: "Failed to connect to 127.0.0.1 port 9" },
    ],
    ["Refused.\n\nDetails: ", { message: "Refused.", detail: null }],
    ["One line\nDetails: not a detail block", { message: "One line\nDetails: not a detail block", detail: null }],
  ])("%j", (text, parts) => {
    expect(splitDetails(text)).toEqual(parts);
  });
});
