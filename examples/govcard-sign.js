// The government-card adapter's main road: list the card's certificates, verify the PIN,
// sign a typed text with the card's signing key. One session per button, released at once.
"use strict";

const SHA256 = 4;               // iHashFlag
const DATA_IN_BASE64 = 0x2000;  // iFlags of VOZE_SignData: "cstrData" is Base64

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function withSession(work) {
  const session = await KalmoraSession.open(KALMORA_ADAPTERS.govcard);
  try {
    return await work(session);
  } finally {
    await session.release();
  }
}

// VOZE_EnumCerts answers PEM certificates, each followed by ";".
async function listCertificates(session) {
  const list = await session.data("VOZE_EnumCerts", {iFlags: 0}, "get_lastError");
  const items = document.getElementById("certs");
  items.textContent = "";
  for (const pem of list.split(";").filter(p => p.trim() !== "")) {
    const item = document.createElement("li");
    item.textContent = await session.data("CAPICertGetSubject", {cstrCert: pem, iFlags: 0}, "get_lastError");
    items.appendChild(item);
  }
  return "listed";
}

// Without "cstrPIN" (or with an empty one) the adapter asks for the PIN in its own window.
async function verifyPin(session) {
  await session.code("VOZE_VerifyPIN", {cstrPIN: document.getElementById("pin").value, iFlags: 0}, true);
  return "PIN verified";
}

async function sign(session) {
  show("signature", "");
  const signature = await session.data("VOZE_SignData", {
    cstrOptPIN: document.getElementById("pin").value,
    cstrData: kalmoraToBase64(document.getElementById("text").value),
    cstrsigncodepage: "65001",  // read and not used; a key the key check asks for
    iFlags: DATA_IN_BASE64,
    iHashFlag: SHA256,
  }, "get_lastError", true);
  show("signature", signature);
  return "signed";
}

function report(error) {
  show("status", error instanceof KalmoraError ? "error " + error.code : "no answer from the daemon: " + error);
}

for (const [button, work] of [["list", listCertificates], ["verify", verifyPin], ["sign", sign]]) {
  document.getElementById(button).addEventListener("click", () => {
    show("status", "working");
    withSession(work).then(done => show("status", done), report);
  });
}
