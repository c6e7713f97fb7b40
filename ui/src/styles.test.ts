// Reads the stylesheet itself: status colours in the dark theme must stay readable on dark surfaces.
import { describe, expect, it } from "vitest";
import css from "./styles.css?raw";

type RGB = [number, number, number];
const hex = (h: string): RGB => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)) as RGB;
const mix = (top: RGB, bottom: RGB, alpha: number): RGB => top.map((c, i) => c * alpha + bottom[i] * (1 - alpha)) as RGB;
function luminance([r, g, b]: RGB): number {
  const lin = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function contrast(a: RGB, b: RGB): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The first rule of the stylesheet for `selector` that sets `property` to a six-digit colour.
function ruleColour(selector: string, property = "color"): string {
  const escaped = selector.replace(/[[\]"=.]/g, (c) => `\\${c}`);
  const m = css.match(new RegExp(`(?:^|[\\s,}])${escaped}\\s*[,{][^}]*?(?:^|[\\s;{])${property}:\\s*(#[0-9a-fA-F]{6})`, "m"));
  if (!m) throw new Error(`no ${property} for ${selector}`);
  return m[1];
}
const token = (name: string, block: string) => {
  const m = css.match(new RegExp(`${block}\\s*\\{[^}]*?${name}:\\s*(#[0-9a-fA-F]{6})`));
  if (!m) throw new Error(`no ${name} in ${block}`);
  return m[1];
};

describe("dark theme status colours", () => {
  const surfaces = [token("--surface", '\\[data-theme="dark"\\]'), token("--surface-container", '\\[data-theme="dark"\\]')];

  it.each([".badge-indexed", ".badge-processing", ".badge-error"])(
    "%s reads at 4.5:1 on its own 16 %% tint over every dark surface",
    (cls) => {
      const text = hex(ruleColour(`[data-theme="dark"] ${cls}`));
      for (const surface of surfaces) {
        const background = mix(text, hex(surface), 0.16);
        expect(contrast(text, background)).toBeGreaterThanOrEqual(4.5);
      }
    },
  );

  it("error texts read at 4.5:1 on every dark surface", () => {
    const text = hex(ruleColour('[data-theme="dark"] .error-text'));
    for (const surface of surfaces) expect(contrast(text, hex(surface))).toBeGreaterThanOrEqual(4.5);
  });

  it("the light theme keeps the shared tokens", () => {
    expect([token("--success", ":root"), token("--warning", ":root"), token("--error", ":root")]).toEqual([
      "#15803d",
      "#b45309",
      "#ba1a1a",
    ]);
    expect(css).not.toMatch(/\[data-theme="dark"\]\s*\{[^}]*--(success|warning|error):/);
  });
});

describe("light theme status badges", () => {
  const surfaces = ["--surface", "--surface-container", "--surface-container-high"].map((t) => token(t, ":root"));

  it.each([
    [".badge-indexed", "--success"],
    [".badge-processing", "--warning"],
    [".badge-error", "--error"],
  ])("%s reads at 4.5:1 on its %s tint over every light surface", (cls, tint) => {
    const text = hex(ruleColour(cls));
    for (const surface of surfaces) {
      const background = mix(hex(token(tint, ":root")), hex(surface), 0.16);
      expect(contrast(text, background)).toBeGreaterThanOrEqual(4.5);
    }
  });
});

describe("progress bars", () => {
  it("in the dark theme the fill stands out at 3:1 from the track and from every dark card", () => {
    const fill = hex(ruleColour('[data-theme="dark"] .progress-fill', "background"));
    const track = hex(ruleColour('[data-theme="dark"] .progress-track', "background"));
    expect(contrast(fill, track)).toBeGreaterThanOrEqual(3);
    for (const card of ["--surface", "--surface-container"]) {
      expect(contrast(fill, hex(token(card, '\\[data-theme="dark"\\]')))).toBeGreaterThanOrEqual(3);
    }
  });

  it("the light theme keeps the near-black fill on the light grey track", () => {
    expect([ruleColour(".progress-fill", "background"), ruleColour(".progress-track", "background")]).toEqual([
      "#111111",
      "#e5e5e5",
    ]);
  });
});

describe("text fields", () => {
  it.each([
    [":root", ":root"],
    ['\\[data-theme="dark"\\]', '\\[data-theme="dark"\\]'],
  ])("the placeholder reads at 4.5:1 on the field's own background (%s)", (block) => {
    expect(css).toMatch(/input\.text-input::placeholder\s*\{[^}]*color:\s*var\(--placeholder\);[^}]*opacity:\s*1;/);
    expect(css).toMatch(/input\.text-input,\s*select\.text-input\s*\{[^}]*background:\s*var\(--surface\);/);
    expect(contrast(hex(token("--placeholder", block)), hex(token("--surface", block)))).toBeGreaterThanOrEqual(4.5);
  });
});
