#!/usr/bin/env bash
# Builds the blank documents that "create document" copies: templates/text.txt (empty) and the
# three office files, each a minimal OOXML package zipped from the small XML parts below.
# The output is byte-for-byte the same on every run (fixed times, no extra zip attributes), so
# rebuilding never shows up as a change.
#
#   scripts/make-templates.sh [output dir]   (default templates/)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
out=$(realpath -m "${1:-templates}")
mkdir -p "$out"
command -v zip >/dev/null || { echo "make-templates: zip is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvalis-templates.XXXXXX")
trap 'rm -rf "$work"' EXIT

XML='<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
PKG=http://schemas.openxmlformats.org/package/2006
REL=http://schemas.openxmlformats.org/officeDocument/2006/relationships
OFC=application/vnd.openxmlformats-officedocument

# part <package dir> <path inside the package>: writes standard input there.
part() {
  mkdir -p "$(dirname "$1/$2")"
  cat >"$1/$2"
}

# pack <package dir> <output file>: [Content_Types].xml first, as readers expect, then the rest
# in a fixed order.
pack() {
  local dir=$1 dest=$2
  find "$dir" -exec touch -h -d '2020-01-01 00:00:00 UTC' {} +
  rm -f "$dest"
  (
    cd "$dir"
    {
      echo '[Content_Types].xml'
      find . -type f ! -name '[Content_Types].xml' -printf '%P\n' | LC_ALL=C sort
    } | TZ=UTC zip -X -D -q -9 "$dest" -@
  )
}

# --- spreadsheet: one empty sheet ---
x=$work/xlsx
part "$x" '[Content_Types].xml' <<EOF
$XML
<Types xmlns="$PKG/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/xl/workbook.xml" ContentType="$OFC.spreadsheetml.sheet.main+xml"/>
<Override PartName="/xl/worksheets/sheet1.xml" ContentType="$OFC.spreadsheetml.worksheet+xml"/>
<Override PartName="/xl/styles.xml" ContentType="$OFC.spreadsheetml.styles+xml"/>
</Types>
EOF
part "$x" _rels/.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/officeDocument" Target="xl/workbook.xml"/>
</Relationships>
EOF
part "$x" xl/workbook.xml <<EOF
$XML
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="$REL">
<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>
</workbook>
EOF
part "$x" xl/_rels/workbook.xml.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="$REL/styles" Target="styles.xml"/>
</Relationships>
EOF
part "$x" xl/worksheets/sheet1.xml <<EOF
$XML
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<sheetData/>
</worksheet>
EOF
# One font, the two fills every workbook carries, one border and the "Normal" style.
part "$x" xl/styles.xml <<EOF
$XML
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<fonts count="1"><font><sz val="11"/><name val="Arial"/><family val="2"/></font></fonts>
<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>
<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>
<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>
<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>
</styleSheet>
EOF

# --- text document: one empty paragraph on an A4 page ---
w=$work/docx
part "$w" '[Content_Types].xml' <<EOF
$XML
<Types xmlns="$PKG/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/word/document.xml" ContentType="$OFC.wordprocessingml.document.main+xml"/>
</Types>
EOF
part "$w" _rels/.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/officeDocument" Target="word/document.xml"/>
</Relationships>
EOF
part "$w" word/document.xml <<EOF
$XML
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:body>
<w:p/>
<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>
</w:body>
</w:document>
EOF

# --- presentation: one blank 16:9 slide on a blank layout, master and theme ---
p=$work/pptx
PML=http://schemas.openxmlformats.org/presentationml/2006/main
DML=http://schemas.openxmlformats.org/drawingml/2006/main
NS="xmlns:a=\"$DML\" xmlns:r=\"$REL\" xmlns:p=\"$PML\""
# The empty shape tree every slide, layout and master holds.
TREE='<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr></p:spTree></p:cSld>'
LAYOUT_TREE=${TREE/'<p:cSld>'/'<p:cSld name="Blank">'}
part "$p" '[Content_Types].xml' <<EOF
$XML
<Types xmlns="$PKG/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/ppt/presentation.xml" ContentType="$OFC.presentationml.presentation.main+xml"/>
<Override PartName="/ppt/presProps.xml" ContentType="$OFC.presentationml.presProps+xml"/>
<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="$OFC.presentationml.slideMaster+xml"/>
<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="$OFC.presentationml.slideLayout+xml"/>
<Override PartName="/ppt/slides/slide1.xml" ContentType="$OFC.presentationml.slide+xml"/>
<Override PartName="/ppt/theme/theme1.xml" ContentType="$OFC.theme+xml"/>
</Types>
EOF
part "$p" _rels/.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/officeDocument" Target="ppt/presentation.xml"/>
</Relationships>
EOF
part "$p" ppt/presentation.xml <<EOF
$XML
<p:presentation $NS>
<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>
<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>
<p:sldSz cx="12192000" cy="6858000"/>
<p:notesSz cx="6858000" cy="9144000"/>
</p:presentation>
EOF
part "$p" ppt/_rels/presentation.xml.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/slideMaster" Target="slideMasters/slideMaster1.xml"/>
<Relationship Id="rId2" Type="$REL/slide" Target="slides/slide1.xml"/>
<Relationship Id="rId3" Type="$REL/theme" Target="theme/theme1.xml"/>
<Relationship Id="rId4" Type="$REL/presProps" Target="presProps.xml"/>
</Relationships>
EOF
part "$p" ppt/presProps.xml <<EOF
$XML
<p:presentationPr $NS/>
EOF
part "$p" ppt/slideMasters/slideMaster1.xml <<EOF
$XML
<p:sldMaster $NS>
$TREE
<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>
</p:sldMaster>
EOF
part "$p" ppt/slideMasters/_rels/slideMaster1.xml.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
<Relationship Id="rId2" Type="$REL/theme" Target="../theme/theme1.xml"/>
</Relationships>
EOF
part "$p" ppt/slideLayouts/slideLayout1.xml <<EOF
$XML
<p:sldLayout $NS type="blank" preserve="1">
$LAYOUT_TREE
<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sldLayout>
EOF
part "$p" ppt/slideLayouts/_rels/slideLayout1.xml.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/slideMaster" Target="../slideMasters/slideMaster1.xml"/>
</Relationships>
EOF
part "$p" ppt/slides/slide1.xml <<EOF
$XML
<p:sld $NS>
$TREE
<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>
</p:sld>
EOF
part "$p" ppt/slides/_rels/slide1.xml.rels <<EOF
$XML
<Relationships xmlns="$PKG/relationships">
<Relationship Id="rId1" Type="$REL/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>
</Relationships>
EOF
# A theme must name twelve colours, two fonts and three of each format style.
FILL='<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
LINE="<a:ln w=\"9525\">$FILL</a:ln>"
EFFECT='<a:effectStyle><a:effectLst/></a:effectStyle>'
FONT='<a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/>'
part "$p" ppt/theme/theme1.xml <<EOF
$XML
<a:theme xmlns:a="$DML" name="Blank">
<a:themeElements>
<a:clrScheme name="Blank">
<a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>
<a:dk2><a:srgbClr val="1F2937"/></a:dk2><a:lt2><a:srgbClr val="F3F4F6"/></a:lt2>
<a:accent1><a:srgbClr val="2563EB"/></a:accent1><a:accent2><a:srgbClr val="DC2626"/></a:accent2>
<a:accent3><a:srgbClr val="16A34A"/></a:accent3><a:accent4><a:srgbClr val="9333EA"/></a:accent4>
<a:accent5><a:srgbClr val="0891B2"/></a:accent5><a:accent6><a:srgbClr val="EA580C"/></a:accent6>
<a:hlink><a:srgbClr val="1D4ED8"/></a:hlink><a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink>
</a:clrScheme>
<a:fontScheme name="Blank"><a:majorFont>$FONT</a:majorFont><a:minorFont>$FONT</a:minorFont></a:fontScheme>
<a:fmtScheme name="Blank">
<a:fillStyleLst>$FILL$FILL$FILL</a:fillStyleLst>
<a:lnStyleLst>$LINE$LINE$LINE</a:lnStyleLst>
<a:effectStyleLst>$EFFECT$EFFECT$EFFECT</a:effectStyleLst>
<a:bgFillStyleLst>$FILL$FILL$FILL</a:bgFillStyleLst>
</a:fmtScheme>
</a:themeElements>
</a:theme>
EOF

pack "$x" "$out/excel.xlsx"
pack "$w" "$out/word.docx"
pack "$p" "$out/powerpoint.pptx"
: >"$out/text.txt"
echo "templates written to $out"
