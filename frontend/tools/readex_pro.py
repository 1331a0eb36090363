"""Builds the page's Readex Pro: one variable font (weight axis) with every glyph of the font.

The font's packages ship it either whole but as one static file per named weight
(ExtraLight 200 to Bold 700), or variable but cut into one file per script. The page wants
one file that holds every script (Arabic, Latin, Latin Extended, Vietnamese) and every
weight, so this joins the six static weights into one variable font with fontTools' varLib,
each weight a master at its own place on the axis, and writes it as WOFF2.

Usage: readex_pro.py SOURCE_DIR OUT_FILE
  SOURCE_DIR  the folder of @expo-google-fonts/readex-pro (one folder per weight)
  OUT_FILE    the .woff2 to write; written to a temporary file beside it, then renamed
"""

import os
import sys
import tempfile

from fontTools import varLib
from fontTools.designspaceLib import (
    AxisDescriptor,
    DesignSpaceDocument,
    InstanceDescriptor,
    SourceDescriptor,
)
from fontTools.otlLib.builder import buildStatTable

FAMILY = "Readex Pro"
DEFAULT_WEIGHT = 400
# Each named weight of the font and the folder and file its package ships it in.
WEIGHTS = [
    (200, "ExtraLight"),
    (300, "Light"),
    (400, "Regular"),
    (500, "Medium"),
    (600, "SemiBold"),
    (700, "Bold"),
]


def master_path(source_dir, weight, style):
    name = f"{weight}{style}"
    return os.path.join(source_dir, name, f"ReadexPro_{name}.ttf")


def designspace(source_dir):
    doc = DesignSpaceDocument()
    axis = AxisDescriptor()
    axis.tag = "wght"
    axis.name = "Weight"
    axis.minimum = WEIGHTS[0][0]
    axis.default = DEFAULT_WEIGHT
    axis.maximum = WEIGHTS[-1][0]
    doc.addAxis(axis)
    for weight, style in WEIGHTS:
        path = master_path(source_dir, weight, style)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"missing weight {weight} of {FAMILY}: {path}")
        source = SourceDescriptor()
        source.path = path
        source.name = style
        source.familyName = FAMILY
        source.styleName = style
        source.location = {"Weight": weight}
        doc.addSource(source)

        instance = InstanceDescriptor()
        instance.familyName = FAMILY
        instance.styleName = style
        instance.postScriptFontName = f"ReadexPro-{style}"
        instance.location = {"Weight": weight}
        doc.addInstance(instance)
    return doc


def build(source_dir):
    font, _, _ = varLib.build(designspace(source_dir))
    # The default master's style table describes that one static weight; the variable font
    # names every weight on its axis instead.
    values = [
        {"value": weight, "name": style, **({"flags": 0x2} if weight == DEFAULT_WEIGHT else {})}
        for weight, style in WEIGHTS
    ]
    buildStatTable(font, [{"tag": "wght", "name": "Weight", "values": values}],
                   elidedFallbackName="Regular")
    return font


def main(argv):
    if len(argv) != 3:
        print("usage: readex_pro.py SOURCE_DIR OUT_FILE", file=sys.stderr)
        return 2
    source_dir, out_file = argv[1], argv[2]
    font = build(source_dir)
    font.flavor = "woff2"
    # The same weights make the same bytes: the file keeps the default weight's date.
    font.recalcTimestamp = False
    out_dir = os.path.dirname(os.path.abspath(out_file))
    os.makedirs(out_dir, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".readex-pro-", suffix=".woff2", dir=out_dir)
    try:
        with os.fdopen(fd, "wb") as out:
            font.save(out)
        os.chmod(temp, 0o644)
        os.replace(temp, out_file)
    except BaseException:
        os.unlink(temp)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
