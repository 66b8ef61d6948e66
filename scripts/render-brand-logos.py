#!/usr/bin/python3
"""Renders the long brand logo (mark and wordmark) for dark and light
backgrounds into assets/brand/ (the outputs are committed).

The mark is a brand-orange ticket, punched at both sides, with a white check;
the wordmark is "korimbet" in DM Sans ExtraBold with its i-dot in orange. Both
images have a transparent background; only the wordmark's colour differs.
Needs Debian's python3-pil and the fonts in assets/fonts (scripts/fetch-fonts.sh).
"""

from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

ROOT = Path(__file__).resolve().parent.parent
FONT = ROOT / "assets/fonts/DMSans_800ExtraBold.ttf"
OUT = ROOT / "assets/brand"

ORANGE = (0xFC, 0x79, 0x01, 255)
WHITE = (255, 255, 255, 255)
INK = (0x26, 0x26, 0x26, 255)

HEIGHT = 176  # four times the tallest use (44 logical pixels)
SCALE = 4  # drawn larger, then reduced: smooth edges for every shape
WORD = "korimbet"


def render(word_colour):
    h = HEIGHT * SCALE
    mark = round(h * 0.86)
    gap = round(h * 0.2)
    font = ImageFont.truetype(str(FONT), size=round(h * 0.78))
    # "korimbet" with a dotless i: its dot is drawn in orange afterwards.
    text = WORD.replace("i", "\u0131")
    left, top, right, bottom = font.getbbox(text)
    width = mark + gap + (right - left) + round(h * 0.08)

    image = Image.new("RGBA", (width, h), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)

    # The ticket: a rounded square with a half-round punch in each side.
    y0 = (h - mark) // 2
    draw.rounded_rectangle((0, y0, mark, y0 + mark), radius=round(mark * 0.24), fill=ORANGE)
    punch = round(mark * 0.11)
    mid = y0 + mark // 2
    for cx in (0, mark):
        draw.ellipse((cx - punch, mid - punch, cx + punch, mid + punch), fill=(0, 0, 0, 0))
    # The check, in round-capped strokes.
    stroke = round(mark * 0.12)
    points = [(mark * 0.29, y0 + mark * 0.52), (mark * 0.44, y0 + mark * 0.67), (mark * 0.72, y0 + mark * 0.36)]
    draw.line(points, fill=WHITE, width=stroke, joint="curve")
    for x, y in (points[0], points[-1]):
        draw.ellipse((x - stroke / 2, y - stroke / 2, x + stroke / 2, y + stroke / 2), fill=WHITE)

    # The wordmark, centred on the mark's middle by its letters' own box.
    tx = mark + gap - left
    ty = (h - (bottom - top)) // 2 - top
    draw.text((tx, ty), text, font=font, fill=word_colour)

    # The i-dot where the font puts its own, a little fuller, clear of the stem.
    prefix = text[: text.index("\u0131")]
    glyph = Image.new("L", (h, h), 0)
    ImageDraw.Draw(glyph).text((0, 0), "\u0131", font=font, fill=255)
    stem_left, stem_top, stem_right, _ = glyph.getbbox()
    room = (stem_top - font.getbbox("i")[1]) * 0.8
    dot = min((stem_right - stem_left) * 1.25, room)
    cx = tx + font.getlength(prefix) + (stem_left + stem_right) / 2
    dot_top = ty + font.getbbox("i")[1] + (room - dot) / 2
    draw.ellipse((cx - dot / 2, dot_top, cx + dot / 2, dot_top + dot), fill=ORANGE)

    return image.resize((round(width / SCALE), HEIGHT), Image.LANCZOS)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    render(WHITE).save(OUT / "korimbet-logo-long-dark-bg.png", optimize=True)
    render(INK).save(OUT / "korimbet-logo-long-light-bg.png", optimize=True)


if __name__ == "__main__":
    main()
