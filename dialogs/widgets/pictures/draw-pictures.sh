#!/usr/bin/env bash
# Draws the widget dialog program's pictures into OUTDIR at the sizes its windows expect,
# with ImageMagick; the build compiles them into the program's resource bundle.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
# The words on the Cancel pictures need a font with CJK glyphs: without it they would be boxes.
cjk=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
[ -f "$cjk" ] || { echo "draw-pictures: $cjk is missing (package fonts-noto-cjk)" >&2; exit 1; }
font=(-font "$cjk")

# A bitmap without alpha, the way the windows' style sheets and painters read them.
bmp() { convert "$@"; }

# Key and button faces.
bmp -size 27x27 gradient:'#5a7fb8-#2c4f86' -fill none -stroke '#1d365e' -draw 'rectangle 0,0 26,26' BMP3:pwd_number.bmp
bmp -size 27x27 gradient:'#ffffff-#d8dde6' -fill none -stroke '#8b95a5' -draw 'rectangle 0,0 26,26' BMP3:pwd_letter.bmp
bmp -size 27x27 gradient:'#5a7fb8-#2c4f86' -fill white -stroke white -draw 'polygon 6,13 13,7 13,10 21,10 21,16 13,16 13,19' BMP3:pwd_back.bmp
bmp -size 27x27 gradient:'#5a7fb8-#2c4f86' -fill white -stroke white -draw 'polygon 13,5 21,14 16,14 16,21 10,21 10,14 5,14' BMP3:pwd_UC.bmp
bmp -size 54x27 gradient:'#5a7fb8-#2c4f86' -fill white -stroke white -strokewidth 2 \
    -draw 'line 12,9 42,9' -draw 'line 12,18 42,18' -draw 'polygon 42,5 48,9 42,13' -draw 'polygon 12,14 6,18 12,22' BMP3:pwd_renew.bmp
# One flat colour: the style sheets tile this face over larger buttons, and any edge or
# gradient in it would show as a seam.
bmp -size 76x24 xc:'#c8102e' BMP3:pwd_ok.bmp
bmp -size 87x27 xc:'rgb(214,8,33)' -fill none -stroke 'rgb(123,0,15)' -strokewidth 2 -draw 'rectangle 1,1 85,25' BMP3:m_button_1.bmp
bmp -size 87x27 xc:'rgb(101,101,101)' -fill none -stroke 'rgb(60,60,60)' -strokewidth 2 -draw 'rectangle 1,1 85,25' BMP3:m_button_2.bmp
convert -size 169x26 xc:white PNG24:white.PNG
for pair in "c:取消" "e:Cancel"; do
    bmp -size 64x21 xc:'#4a4a4a' -fill none -stroke '#2a2a2a' -draw 'rectangle 0,0 63,20' \
        "${font[@]}" -fill white -stroke none -pointsize 12 -gravity center -annotate +0+0 "${pair#*:}" \
        BMP3:btn_${pair%%:*}.bmp
done

# Window backgrounds: blue gradients with a thin divider and a small logo in a corner.
# The logo: a red tile with a white K drawn as shapes, centred on x,y; its options go into
# the array logo.
draw_logo() {
    local x=$1 y=$2
    logo=(-fill '#c8102e' -stroke none -draw "roundrectangle $((x - 8)),$((y - 8)) $((x + 8)),$((y + 8)) 3,3"
          -fill white -draw "rectangle $((x - 4)),$((y - 5)) $((x - 2)),$((y + 5))"
          -draw "polygon $((x - 2)),$y $((x + 3)),$((y - 5)) $((x + 5)),$((y - 5)) $x,$y"
          -draw "polygon $((x - 1)),$((y - 1)) $((x + 5)),$((y + 5)) $((x + 3)),$((y + 5)) $((x - 2)),$((y + 1))")
}
draw_logo 285 403
bmp -size 305x420 gradient:'#dce9f8-#8fb3e0' -stroke '#ffffff' -draw 'line 10,235 295,235' "${logo[@]}" BMP3:pwd_bg_ch2.bmp
draw_logo 290 210
bmp -size 305x225 gradient:'#dce9f8-#8fb3e0' -stroke '#ffffff' -draw 'line 10,80 295,80' "${logo[@]}" BMP3:pwd_bg.bmp
draw_logo 292 68
bmp -size 305x81 gradient:'#dce9f8-#a9c6ea' "${logo[@]}" BMP3:pwd_bg_1.bmp
draw_logo 390 255
bmp -size 405x270 gradient:'#dce9f8-#8fb3e0' -stroke '#ffffff' -draw 'line 10,110 395,110' "${logo[@]}" BMP3:pwd_bg_s.bmp

# Certificate choosers: panels with tabs, a rosette and a logo; a red-edged panel.
draw_logo 430 13
bmp -size 450x300 gradient:'#e3f0fb-#b7d5f0' -fill '#f7fbff' -stroke '#9dbfe0' \
    -draw 'roundrectangle 12,22 438,256 10,10' -draw 'roundrectangle 12,4 96,30 6,6' \
    -draw 'roundrectangle 12,260 438,296 8,8' \
    -fill '#e8b923' -stroke '#b8860b' -draw 'circle 30,150 40,150' \
    -fill '#c8102e' -stroke none -draw 'polygon 24,158 20,176 30,168 40,176 36,158' \
    "${logo[@]}" BMP3:module.bmp
bmp -size 450x300 xc:'#e6e6e6' -fill white -stroke '#c8102e' -strokewidth 2 \
    -draw 'rectangle 12,30 438,252' -fill '#c8102e' -stroke none -draw 'rectangle 12,6 94,30' BMP3:module2.bmp

# Re-plug scene: a reader with a card, a token, a warning sign and an arrow in or out.
scene() {
    bmp -size 398x151 gradient:'#eaf3fc-#a9cbee' \
        -fill '#5b6370' -stroke '#2d333b' -draw 'roundrectangle 20,70 150,130 8,8' \
        -fill '#1d1f23' -draw 'rectangle 40,70 130,76' \
        -fill '#f3f6fa' -stroke '#6d7a8a' -draw 'rectangle 55,20 115,72' \
        -fill '#d4af37' -stroke none -draw 'rectangle 64,30 80,42' \
        -fill '#2f6fb7' -stroke '#1d4f88' -draw 'roundrectangle 160,95 200,112 4,4' -fill '#b0b7c0' -draw 'rectangle 200,99 212,108' \
        -fill '#ffcc00' -stroke '#8a6d00' -draw 'polygon 170,40 190,75 150,75' \
        -fill '#1d1f23' -stroke none -draw 'rectangle 168,50 172,64' -draw 'rectangle 168,67 172,71' \
        -fill '#1e6fd9' -stroke none -draw "$1" "BMP3:$2"
}
scene 'polygon 78,0 92,0 92,8 100,8 85,20 70,8 78,8' Tolm_1.bmp
scene 'polygon 85,0 100,12 92,12 92,20 78,20 78,12 70,12' Tolm_2.bmp

# Touch window: a laptop edge with a token and a fingertip on its sensor, free space on the right.
convert -size 1194x453 gradient:'#f2f6fb-#c9d9ec' \
    -fill '#8c96a3' -stroke '#5a626d' -draw 'polygon 0,300 420,300 470,453 0,453' \
    -fill '#2f6fb7' -stroke '#1d4f88' -draw 'roundrectangle 400,250 520,290 10,10' -fill '#b0b7c0' -draw 'rectangle 360,258 400,282' \
    -fill '#e8c39e' -stroke '#b8906a' -strokewidth 3 -draw 'roundrectangle 470,120 530,262 28,28' \
    -fill '#ffd54f' -stroke none -draw 'circle 480,270 488,270' JPEG:Touch.jpg
