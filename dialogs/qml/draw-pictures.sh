#!/usr/bin/env bash
# Draws the QML dialog program's pictures into OUTDIR at the sizes its windows expect, with
# ImageMagick; the build compiles them into the program's resources.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
cjk=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
font=()
[ -f "$cjk" ] && font=(-font "$cjk")

# face NAME SIZE FROM TO [LABEL [LABELCOLOUR]]: a gradient face with a border, as a palette
# bitmap (or JPEG / PNG by the name's extension).
face() {
    local name=$1 size=$2 from=$3 to=$4 label=${5:-} colour=${6:-white} kind=BMP3 extra=(-type Palette)
    case "$name" in *.jpg) kind=JPG extra=() ;; *.png | *.PNG) kind=PNG24 extra=() ;; esac
    local w=${size%x*} h=${size#*x}
    local args=(-size "$size" gradient:"$from-$to" -fill none -stroke '#33333380' -draw "rectangle 0,0 $((w - 1)),$((h - 1))")
    [ -n "$label" ] && args+=("${font[@]}" -fill "$colour" -stroke none -pointsize $((h / 2 > 11 ? h / 2 : 11)) -gravity center -annotate +0+0 "$label")
    convert "${args[@]}" "${extra[@]}" "$kind:$name"
}

# seamless NAME SIZE EDGE MIDDLE: a button face that tiles without a seam either way: a
# gradient that comes back to its top colour at the bottom, and no border.
seamless() {
    local w=${2%x*} h=${2#*x}
    convert -size "${w}x$((h / 2))" gradient:"$3-$4" \( -size "${w}x$((h - h / 2))" gradient:"$4-$3" \) -append \
        -type Palette "BMP3:$1"
}

# arrow X Y LENGTH DIRECTION(up|down|right) COLOUR: the -draw primitives of a thick arrow.
arrow() {
    local x=$1 y=$2 l=$3 d=$4 c=$5 s=$(($3 / 4))
    case "$d" in
    up) echo "fill $c stroke none polygon $x,$y $((x - 2 * s)),$((y + 2 * s)) $((x - s)),$((y + 2 * s)) $((x - s)),$((y + l)) $((x + s)),$((y + l)) $((x + s)),$((y + 2 * s)) $((x + 2 * s)),$((y + 2 * s))" ;;
    down) echo "fill $c stroke none polygon $x,$((y + l)) $((x - 2 * s)),$((y + l - 2 * s)) $((x - s)),$((y + l - 2 * s)) $((x - s)),$y $((x + s)),$y $((x + s)),$((y + l - 2 * s)) $((x + 2 * s)),$((y + l - 2 * s))" ;;
    esac
}

# card X Y W H: a bank card standing upright, with its chip.
card() {
    local x=$1 y=$2 w=$3 h=$4
    echo "fill #2f6db5 stroke #1b3f6b stroke-width 2 roundrectangle $x,$y $((x + w)),$((y + h)) 8,8"
    echo "fill #e9c46a stroke #8a6d1f stroke-width 1 roundrectangle $((x + w / 4)),$((y + h / 5)) $((x + w / 4 + w / 3)),$((y + h / 5 + h / 5)) 3,3"
    echo "fill #ffffff stroke none rectangle $((x + w / 6)),$((y + h * 3 / 5)) $((x + w * 5 / 6)),$((y + h * 3 / 5 + 4))"
}

# reader X Y W H [keypad]: a card reader with its slot on top, and for an advanced reader a
# display and a keypad.
reader() {
    local x=$1 y=$2 w=$3 h=$4
    echo "fill #4a4f57 stroke #24272b stroke-width 2 roundrectangle $x,$y $((x + w)),$((y + h)) 10,10"
    echo "fill #15171a stroke none rectangle $((x + w / 5)),$((y + 6)) $((x + w * 4 / 5)),$((y + 11))"
    if [ "${5:-}" = keypad ]; then
        echo "fill #b8e0b0 stroke #24272b stroke-width 1 rectangle $((x + 15)),$((y + 22)) $((x + w - 15)),$((y + 52))"
        local r c
        for r in 0 1 2 3; do
            for c in 0 1 2; do
                local kx=$((x + 22 + c * (w - 44) / 3)) ky=$((y + 62 + r * 24))
                echo "fill #d9dde2 stroke none roundrectangle $kx,$ky $((kx + (w - 44) / 3 - 8)),$((ky + 17)) 3,3"
            done
        done
    fi
}

# scene NAME SIZE PRIMITIVES...: a white picture with the given drawing.
scene() {
    local name=$1 size=$2
    shift 2
    local primitives
    primitives=$(printf '%s\n' "$@")
    convert -size "$size" xc:white -draw "$primitives" -type Palette "BMP3:$name"
}

# Keys and buttons. The keypad's digits are dark, so its digit keys get light faces of their
# own; the other designs write white digits on the dark faces.
face pwd_number.bmp 27x27 '#5a7fb8' '#2c4f86'
mkdir -p keypad
face keypad/pwd_number.bmp 27x27 '#ffffff' '#cfdbeb'
face pwd_letter.bmp 27x27 '#ffffff' '#c9d2e0'
face pwd_back.bmp 58x27 '#5a7fb8' '#2c4f86' '←'
face pwd_UC.bmp 27x27 '#5a7fb8' '#2c4f86'
# The reshuffle key: two bent arrows chasing each other, drawn as shapes (no font has to
# carry the glyph).
convert -size 58x27 gradient:'#5a7fb8-#2c4f86' -fill none -stroke '#33333380' -draw 'rectangle 0,0 57,26' \
    -stroke white -strokewidth 2.5 -fill none -draw 'arc 20,4 38,22 200,340' -draw 'arc 20,4 38,22 20,160' \
    -stroke none -fill white -draw 'polygon 37,8 41,15 33,14' -draw 'polygon 21,19 17,12 25,13' \
    -type Palette BMP3:pwd_renew.bmp
seamless pwd_ok.bmp 181x60 '#a8001c' '#e2304a'
seamless pwd_cancel.bmp 121x60 '#555555' '#8c8c8c'
face white.PNG 217x22 '#ffffff' '#ffffff'
face btn_c.bmp 116x34 '#e2304a' '#a8001c' '取 消'
face btn_e.bmp 116x34 '#e2304a' '#a8001c' 'Cancel'
face btn_j.bmp 64x21 '#e2304a' '#a8001c' 'キャンセル'
face m_button_1.bmp 87x27 '#d60821' '#7b000f'
face Num.bmp 112x82 '#f4f4f4' '#d0d0d0'
face Back_btn.bmp 112x82 '#f4f4f4' '#d0d0d0' '←' '#333333'
face Num_Enter.bmp 112x82 '#e2304a' '#a8001c' '確 認'
face Num_Cancel.bmp 112x82 '#8c8c8c' '#555555' '取 消'
face Num_btn_bg_h.png 112x82 '#ffe5e8' '#ffc2c9'
face Num_back_btn_h.png 112x82 '#ffe5e8' '#ffc2c9'
face Cancel_btn.bmp 181x64 '#8c8c8c' '#555555' '取 消'
face Enter_btn.bmp 181x64 '#e2304a' '#a8001c' '確 定'
face ec_btn_h.png 181x64 '#ffe5e8' '#ffc2c9'
face close.jpg 40x40 '#dddddd' '#aaaaaa' '●' '#333333'
face open.jpg 40x40 '#ffffff' '#dddddd' '○' '#333333'
face redline.bmp 500x3 '#c8102e' '#c8102e'

# Window backgrounds.
face keypad_bg.bmp 405x270 '#dce9f8' '#8fb3e0'
face pwd_bg_ch.bmp 305x225 '#dce9f8' '#8fb3e0'
face pwd_bg_s.bmp 305x102 '#dce9f8' '#a9c6ea'
face pwd_bg.bmp 305x202 '#dce9f8' '#8fb3e0'
face pwd_bg_ch2.bmp 305x420 '#dce9f8' '#8fb3e0'
face _pwd_bg_ch.bmp 400x370 '#dce9f8' '#8fb3e0'
face 'pwd_bg_s@.bmp' 560x570 '#ffffff' '#f2f2f2'
# The transaction panels: white with a rounded red border.
convert -size 560x570 xc:white -fill none -stroke '#c8102e' -strokewidth 4 -draw 'roundrectangle 6,6 553,563 24,24' \
    -type Palette BMP3:pop_bg2.bmp
convert -size 560x570 xc:white -fill none -stroke '#c8102e' -strokewidth 4 -draw 'roundrectangle 6,6 553,563 24,24' \
    -fill '#eef2f7' -stroke none -draw 'roundrectangle 30,114 290,364 12,12' -type Palette 'BMP3:tacinfo_advreader_bg@.bmp'
face module.bmp 450x300 '#e3eefa' '#b9d2ee'
face backgroun.bmp 445x245 '#f4fff4' '#dff5df'

# Card pictures: a reader with the card half out and an arrow away from it (pull out), the card
# above the slot and an arrow into it (put in), a keypad reader holding the card. The card is
# drawn first, so the reader's body hides the part that is inside.
scene card_out.bmp 260x250 "$(card 85 40 80 120)" "$(reader 45 140 160 80)" "$(arrow 210 30 90 up '#c8102e')"
scene card_in.bmp 260x250 "$(card 85 10 80 120)" "$(reader 45 150 160 70)" "$(arrow 210 40 90 down '#1d7f2e')"
scene card_2st.bmp 260x250 "$(card 90 10 80 110)" "$(reader 50 90 160 150 keypad)"
# The re-plug windows' pictures keep to the left third; their prompts take the rest.
scene Tolm_2.bmp 398x151 "$(card 45 20 50 70)" "$(reader 20 80 100 50)" "$(arrow 135 20 70 up '#1d7f2e')"
scene Tolm_1.bmp 398x151 "$(card 45 5 50 70)" "$(reader 20 85 100 45)" "$(arrow 135 25 70 down '#c8102e')"
