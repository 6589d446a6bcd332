// Rules shared by the PIN windows: digit shuffles, entry at the cursor, the PIN check and the
// count-down text.
.pragma library

// Every position swaps with a drawn position other than itself.
function shuffledDigits() {
    var list = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
    for (var i = 0; i < 10; ++i) {
        var r;
        do {
            r = Math.floor(Math.random() * 10);
        } while (r === i);
        var t = list[i];
        list[i] = list[r];
        list[r] = t;
    }
    return list;
}

// The other reshuffle rule, from the top down.
function fisherYatesDigits() {
    var list = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
    for (var i = 9; i >= 1; --i) {
        var j = Math.floor(Math.random() * (i + 1));
        var t = list[i];
        list[i] = list[j];
        list[j] = t;
    }
    return list;
}

function insert(field, character) {
    if (!field)
        return;
    var at = field.cursorPosition;
    var text = field.text;
    if (at >= text.length) {
        field.text = text + character;
        field.cursorPosition = field.text.length;
    } else {
        field.text = text.slice(0, at) + character + text.slice(at);
        field.cursorPosition = at + 1;
    }
}

function back(field) {
    if (!field)
        return;
    var at = field.cursorPosition;
    var text = field.text;
    if (at >= text.length) {
        field.text = text.slice(0, -1);
        field.cursorPosition = field.text.length;
    } else if (at > 0) {
        field.text = text.slice(0, at - 1) + text.slice(at);
        field.cursorPosition = at - 1;
    }
}

function lengthGood(text) {
    return text.length >= 6 && text.length <= 12;
}

function lettersAndDigits(text) {
    return /^[A-Za-z0-9]*$/.test(text);
}

// 0, 32 (length first) or 33.
function pinCode(text) {
    if (!lengthGood(text))
        return 32;
    return lettersAndDigits(text) ? 0 : 33;
}

function remainText(language, n) {
    if (language === "gb")
        return "剩余：" + n + "秒";
    if (language === "english")
        return "Remain：" + n + " " + "seconds";
    if (language === "japanese")
        return "残り：" + n + "秒";
    return "剩餘：" + n + "秒";
}

function remainLabel(language) {
    if (language === "gb")
        return "剩余：";
    if (language === "english")
        return "Remain：";
    if (language === "japanese")
        return "残り：";
    return "剩餘：";
}

// Title, OK and Cancel of the chip-card PIN windows; null for a word outside the table.
function pinTexts(language) {
    switch (language) {
    case "default":
    case "big5":
        return {title: "請輸入晶片金融卡密碼", ok: "確認", cancel: "取消"};
    case "gb":
        return {title: "请输入晶片金融卡密码", ok: "确认", cancel: "取消"};
    case "english":
        return {title: "Please enter the chip financial card password", ok: "OK", cancel: "Cancel"};
    case "japanese":
        return {title: "チップの金融カードのパスワードを入力してください", ok: "確認", cancel: "キャンセル"};
    }
    return null;
}

var letters = "abcdefghijklmnopqrstuvwxyz";
