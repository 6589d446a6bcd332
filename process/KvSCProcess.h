/* The card exchanges that wait for a card, across every adapter copy: the daemon's stop ends
 * their waits at once, as the callers are going away. Owned by libKalmoraProcess.so, which
 * every copy links and the daemon loads, so one call reaches the waits of all copies. */
#pragma once

#include "KvProcessBinding.h"

/* Ends one exchange's wait; called with the context given to kvscProcessWatch. */
typedef void (*KvSCProcessWake)(void* context);

/* Watches an exchange's wait: a stop calls wake(context) while the watch lasts. Answers the
 * watch's ticket, or 0 when the exchanges were abandoned already: the exchange must then not
 * begin. The process library's lock is held while wake runs: wake may take a lock of its own
 * but the caller must not hold that lock when it watches or unwatches. */
KVPROCESS_API unsigned long kvscProcessWatch(KvSCProcessWake wake, void* context);
/* Ends a watch; from its return on, wake is neither running nor called for the ticket. */
KVPROCESS_API void kvscProcessUnwatch(unsigned long ticket);
/* Wakes every watched wait and refuses every later watch, for the rest of the process: the
 * daemon is stopping, no page waits for a card's answer any more. */
KVPROCESS_API void kvscProcessAbandonExchanges(void);
