// Signs a typed text with the key of a PKCS#12 file through the software-certificate
// adapter: parse the file, show its certificate's subject, sign, release the session.
"use strict";

const SHA256 = 4;                 // iHashFlag
const DATA_IN_BASE64 = 0x1000;    // iFlags: "cstrdata" is Base64 of the bytes to sign
const SIGNED_ATTRIBUTES = 0x400;  // iFlags: content type, signing time and digest are signed

function show(id, text) {
  document.getElementById(id).textContent = text;
}

// A password the page makes up for the key copy that the parse keeps; this page never
// asks for that key, so nobody needs to know it.
function throwawayPassword() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, b => b.toString(16).padStart(2, "0")).join("");
}

async function chooseFile() {
  const session = await KalmoraSession.open(KALMORA_ADAPTERS.softcert);
  try {
    // The daemon's file window: a web page cannot learn a local path by itself.
    const path = await session.call("SelectFile", {caption: "PKCS#12 file"}, true);
    if (path !== "") document.getElementById("pfx").value = path;
  } finally {
    await session.release();
  }
}

async function sign() {
  const path = document.getElementById("pfx").value;
  const password = document.getElementById("password").value;
  const text = document.getElementById("text").value;
  show("status", "signing");
  show("subject", "");
  show("signature", "");
  const session = await KalmoraSession.open(KALMORA_ADAPTERS.softcert);
  try {
    await session.code("CryptParsePKCS12", {pfxpath: path, cstrpass: password, cstrkeypass: throwawayPassword()});
    const cert = await session.data("GetRtnCertificate", {}, "GetErrorCode");
    show("subject", await session.data("CryptCertGetSubject", {cstrCert: cert, iFlags: 0}, "GetErrorCode"));
    // The text travels as Base64 of its UTF-8 bytes, so backslashes and every other
    // character are signed exactly as typed. Without a password the adapter asks for it in
    // a window.
    const signature = await session.data("P12Sign", {
      pfxpath: path,
      cstrpassword: password,
      cstrdata: kalmoraToBase64(text),
      iFlags: DATA_IN_BASE64 | SIGNED_ATTRIBUTES,
      iHashFlag: SHA256,
    }, "GetErrorCode", true);
    show("signature", signature);
  } finally {
    await session.release();
  }
}

function report(error) {
  show("status", error instanceof KalmoraError ? "error " + error.code : "no answer from the daemon: " + error);
}

document.getElementById("choose").addEventListener("click", () => chooseFile().catch(report));
// The status changes only once the session is released.
document.getElementById("sign").addEventListener("click", () => sign().then(() => show("status", "signed"), report));
