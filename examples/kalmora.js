// A page's side of the Kalmora daemon on this computer: one HTTPS POST per call, the request
// as Base64 of its UTF-8 JSON in the form field "Parameter", every reply value Base64 of
// UTF-8 text. No framework; the example pages load this file first.
"use strict";

// The daemon's address. The Host header must begin with "localhost:" or "127.0.0.1:".
const KALMORA_URL = "https://127.0.0.1:54430/";
// The daemon version this page is written against; an older daemon refuses with 61203.
const KALMORA_MIN_SERVER_VERSION = "1.3.23.1214";

// Rows of the daemon's adapter table (the "PathID" names one folder and library).
const KALMORA_ADAPTERS = {
  softcert: "26DDB1DA21BC45508C184B6601E2B5E6",  // Rendwick/RendwickKvCryptAdapter
  govcard: "C2616BA7881243829BCE1C192882F71E",   // Rendwick/RendwickVOZECryptAdapter
  atmcard: "0575E658E55E46E18F8540D84CE3F7AD",   // Rendwick/RendwickWebATMAdapter
};

// Base64 of the UTF-8 bytes of a text (btoa alone takes only Latin-1).
function kalmoraToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function kalmoraFromBase64(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

// Sends one request object; answers the reply object with its values decoded. A fetch that
// fails outright (TypeError) means no trusted TLS connection to the daemon: not running, or
// its certificate is not trusted by this browser.
async function kalmoraPost(request) {
  const response = await fetch(KALMORA_URL, {
    method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: "Parameter=" + encodeURIComponent(kalmoraToBase64(JSON.stringify(request))),
  });
  const reply = await response.json();
  const decoded = {};
  for (const [name, value] of Object.entries(reply)) decoded[name] = kalmoraFromBase64(value);
  return decoded;
}

class KalmoraError extends Error {
  constructor(step, code) {
    super(step + " failed with code " + code);
    this.code = code;
  }
}

// One page session: a private copy of one adapter, opened by a request without "SessionId".
class KalmoraSession {
  static async open(pathId) {
    const reply = await kalmoraPost({
      FunctionName: "KalmoraEcho",
      PathID: pathId,
      minServerVersion: KALMORA_MIN_SERVER_VERSION,
    });
    if (reply.result !== "0" || !reply.SessionID) throw new KalmoraError("Opening the session", reply.result);
    return new KalmoraSession(reply.SessionID, reply.LibVersion);
  }

  constructor(id, adapterVersion) {
    this.id = id;
    this.adapterVersion = adapterVersion;
  }

  // Calls an adapter function; answers its "result" text: a result code or the data. A call
  // that may open a window (PIN, password, file chooser) passes mayOpenWindow: it is marked to
  // run on the daemon's main thread, so that it does not hold up the other calls while the
  // user takes their time, and is sent again while the daemon answers "heartbeat".
  async call(functionName, members = {}, mayOpenWindow = false) {
    const request = Object.assign({SessionId: this.id, FunctionName: functionName}, members);
    if (mayOpenWindow) request.KeepAlive = true;
    for (;;) {
      const reply = await kalmoraPost(request);
      if (!mayOpenWindow || reply.result !== "heartbeat") return reply.result === undefined ? "" : reply.result;
    }
  }

  // A data function's answer; an empty answer is a failure whose code the adapter kept.
  async data(functionName, members, errorFunction, mayOpenWindow = false) {
    const answer = await this.call(functionName, members, mayOpenWindow);
    if (answer === "") throw new KalmoraError(functionName, await this.call(errorFunction));
    return answer;
  }

  // A function that answers a result code; anything but "0" is a failure.
  async code(functionName, members, mayOpenWindow = false) {
    const answer = await this.call(functionName, members, mayOpenWindow);
    if (answer !== "0") throw new KalmoraError(functionName, answer);
  }

  // Unloads the session's adapter copy; the reply is an empty object.
  async release() {
    await kalmoraPost({SessionId: this.id, FunctionName: "KalmoraRelease"});
  }
}
