/* The OAEP hash and MGF1 hash that the low nibble of the key-operation flags names. The
 * key operations read it; the envelope reader writes the nibble for a recipient's
 * parameters, so both directions walk this one table and envelopes always open. */
#pragma once

struct KvxOaepHashes {
    unsigned nibble;
    int hashNid;
    int mgf1Nid;
};

/* The row of the flags' low nibble; a nibble without a row of its own is SHA-1 with SHA-1. */
const KvxOaepHashes& kvxOaepHashesOf(int flags);
/* The row of a hash pair, or null when no nibble names it. */
const KvxOaepHashes* kvxOaepHashesFor(int hashNid, int mgf1Nid);
