#!/usr/bin/python3
"""Renders a terminal capture (e.g. from `script`) to a PNG picture.

    render_terminal.py CAPTURE OUT.png [--from TEXT] [--columns N]

Understands what the programs write: SGR colours, the OSC 0 title (drawn
as the window's title bar), CR and LF. Uses Debian's python3-pil and the
DejaVu Sans Mono font.
"""
import argparse
import re

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
BACKGROUND = (12, 12, 12)
DEFAULT = (204, 204, 204)
# The Windows console's palette for the colours in use.
SGR = {30: (12, 12, 12), 31: (197, 15, 31), 32: (19, 161, 14), 33: (193, 156, 0),
       34: (0, 55, 218), 35: (136, 23, 152), 36: (58, 150, 221), 37: (204, 204, 204),
       90: (118, 118, 118), 91: (231, 72, 86), 92: (22, 198, 12), 93: (249, 241, 165),
       94: (59, 120, 255), 95: (180, 0, 158), 96: (97, 214, 214), 97: (242, 242, 242)}
TOKEN = re.compile(r"\x1b\[([0-9;]*)m|\x1b\][^\x07]*\x07|\x1b\[[0-9;?]*[A-Za-z]|\r|\n|[^\x1b\r\n]+")


def parse(text, columns):
    """Screen lines as lists of (text, colour) runs, and the last title."""
    lines, line, colour, title, column = [], [], DEFAULT, "", 0
    for match in TOKEN.finditer(text):
        token = match.group(0)
        if token.startswith("\x1b]"):
            title = token[4:-1] if token.startswith("\x1b]0;") else title
        elif match.group(1) is not None:
            for code in (int(c) for c in (match.group(1) or "0").split(";") if c):
                if code == 0 or code == 39:
                    colour = DEFAULT
                elif code in SGR:
                    colour = SGR[code]
        elif token.startswith("\x1b"):
            continue
        elif token == "\r":
            column = 0
        elif token == "\n":
            lines.append(line)
            line, column = [], 0
        else:
            # Overwrite from the current column (a CR returns to the start).
            cells = [c for run, col in line for c in [(ch, col) for ch in run]]
            cells = cells[:column] + [(ch, colour) for ch in token] + cells[column + len(token):]
            column += len(token)
            line = [(ch, col) for ch, col in cells][:columns]
            line = [("".join(ch for ch, _ in [cell]), cell[1]) for cell in line]
    if line:
        lines.append(line)
    return lines, title


def render(lines, title, out, columns):
    font = ImageFont.truetype(FONT, 14)
    cell_w = font.getbbox("M")[2]
    cell_h = 18
    bar = 28
    width = cell_w * columns + 20
    height = bar + cell_h * len(lines) + 20
    image = Image.new("RGB", (width, height), BACKGROUND)
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, width, bar], fill=(240, 240, 240))
    draw.text((10, 6), title, font=ImageFont.truetype(FONT, 13), fill=(20, 20, 20))
    for row, line in enumerate(lines):
        for column, (ch, colour) in enumerate(line):
            draw.text((10 + column * cell_w, bar + 10 + row * cell_h), ch, font=font, fill=colour)
    image.save(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("capture")
    parser.add_argument("out")
    parser.add_argument("--from", dest="start", help="begin at the first line holding this text")
    parser.add_argument("--columns", type=int, default=100)
    args = parser.parse_args()
    text = open(args.capture, "rb").read().decode("utf-8", "replace")
    lines, title = parse(text, args.columns)
    if args.start:
        for index, line in enumerate(lines):
            if args.start in "".join(ch for ch, _ in line):
                lines = lines[index:]
                break
    while lines and not lines[-1]:
        lines.pop()
    render(lines, title, args.out, args.columns)


if __name__ == "__main__":
    main()
