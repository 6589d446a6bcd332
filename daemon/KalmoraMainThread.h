// Calls that a page marks for the daemon's main thread: one at a time, handed over
// from the listener thread, which answers "heartbeat" while the call runs.
#pragma once

#include "Json.h"

// Runs marked calls until closing() answers true.
void KalmoraMainThread_loop(bool (*closing)());
// Listener side. Takes the request map; the answer is the call's reply map, a map holding
// "result" "heartbeat", or null when there is nothing to send (the connection closes).
// Only a repeat of the same request from the same origin receives a call's reply.
KalmoraMapPtr KalmoraMainThread_call(KalmoraMapPtr request, const char* origin);
// Frees a reply that no page collected (the daemon's end).
void KalmoraMainThread_final();
