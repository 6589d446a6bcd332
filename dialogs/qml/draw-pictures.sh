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

# Keys and buttons.
face pwd_number.bmp 27x27 '#5a7fb8' '#2c4f86'
face pwd_letter.bmp 27x27 '#ffffff' '#c9d2e0'
face pwd_back.bmp 58x27 '#5a7fb8' '#2c4f86' '←'
face pwd_UC.bmp 27x27 '#5a7fb8' '#2c4f86'
face pwd_renew.bmp 58x27 '#5a7fb8' '#2c4f86' '⟳'
face pwd_ok.bmp 181x60 '#e2304a' '#a8001c'
face pwd_cancel.bmp 121x60 '#8c8c8c' '#555555'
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
face pop_bg2.bmp 560x570 '#ffffff' '#f7f7f7'
face 'tacinfo_advreader_bg@.bmp' 560x570 '#ffffff' '#eef2f7'
face module.bmp 450x300 '#e3eefa' '#b9d2ee'
face backgroun.bmp 445x245 '#f4fff4' '#dff5df'

# Card and token pictures: a reader with the card going out, coming in, or with a keypad.
face card_out.bmp 260x250 '#ffffff' '#e8e8e8' '⇧ 卡' '#c8102e'
face card_in.bmp 260x250 '#ffffff' '#e8e8e8' '⇩ 卡' '#1d7f2e'
face card_2st.bmp 260x250 '#ffffff' '#e8e8e8' '▦ 卡' '#2c4f86'
face Tolm_2.bmp 398x151 '#ffffff' '#f0f0f0' '⇧' '#1d7f2e'
face Tolm_1.bmp 398x151 '#ffffff' '#f0f0f0' '⇩' '#c8102e'
