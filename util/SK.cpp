// Software cipher engine: PKCS#11-style Init/Update/Final over our own DES,
// triple DES, AES and RC4; no heap, no shared state, no crypto library.
#include "SK.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Secret.h"

namespace {

// ---------------------------------------------------------------- helpers

constexpr uint32_t rotl(uint32_t x, unsigned n) {
    // Masking the second count keeps n = 0 defined: 32 - 0 would be a shift by the full width,
    // while 32 & 31 is 0 and the result is x itself.
    return (x << n) | (x >> ((32 - n) & 31));
}
constexpr uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << ((32 - n) & 31));
}

// DES numbers its bits from the most significant one, so its halves are loaded big-endian. The
// casts come before the shifts so that a byte of 0x80 or more is not shifted into the sign of an
// int.
uint32_t loadBE(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void storeBE(unsigned char* p, uint32_t v) {
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = uint8_t(v);
}
// AES columns are held little-endian: row 0 is the low byte and row r sits 8 * r bits up, which
// the round tables and their rotations rely on.
uint32_t loadLE(const unsigned char* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
void storeLE(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}

enum class Family { None, Rc4, Des, Aes };
// CbcPad chains as Cbc does but pads in the Finals. Mac chains too, yet only updates the chain and
// writes no output.
enum class Mode { None, Stream, Ecb, Cbc, CbcPad, Mac };

struct MechanismInfo {
    unsigned long mechanism;
    Family family;
    Mode mode;
};

// The DES and DES3 mechanisms share one family: whether one or three stages run follows from the
// key length in setUpKey, not from the mechanism.
constexpr MechanismInfo kMechanisms[] = {
    {SK_CKM_RC4, Family::Rc4, Mode::Stream},          {SK_CKM_DES_ECB, Family::Des, Mode::Ecb},
    {SK_CKM_DES_CBC, Family::Des, Mode::Cbc},         {SK_CKM_DES_MAC, Family::Des, Mode::Mac},
    {SK_CKM_DES_MAC_GENERAL, Family::Des, Mode::Mac}, {SK_CKM_DES_CBC_PAD, Family::Des, Mode::CbcPad},
    {SK_CKM_DES3_ECB, Family::Des, Mode::Ecb},        {SK_CKM_DES3_CBC, Family::Des, Mode::Cbc},
    {SK_CKM_DES3_MAC, Family::Des, Mode::Mac},        {SK_CKM_DES3_MAC_GENERAL, Family::Des, Mode::Mac},
    {SK_CKM_DES3_CBC_PAD, Family::Des, Mode::CbcPad}, {SK_CKM_AES_ECB, Family::Aes, Mode::Ecb},
    {SK_CKM_AES_CBC, Family::Aes, Mode::Cbc},         {SK_CKM_AES_MAC, Family::Aes, Mode::Mac},
    {SK_CKM_AES_MAC_GENERAL, Family::Aes, Mode::Mac}, {SK_CKM_AES_CBC_PAD, Family::Aes, Mode::CbcPad},
};

// A mechanism outside the table comes back with Family::None and Mode::None, so callers test the
// answer instead of handling a failure.
MechanismInfo lookup(unsigned long mechanism) {
    for (const auto& m : kMechanisms)
        if (m.mechanism == mechanism) return m;
    return {mechanism, Family::None, Mode::None};
}

// ---------------------------------------------------------------- DES

// FIPS 46-3 tables, bit numbers counted from 1 at the most significant bit.
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the length of a half, so after round 16 both halves are back where they
// started.
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// S-box j combined with the permutation P: input the 6-bit chunk b1..b6, output the
// 32-bit contribution to f(R, K).
using SpTable = std::array<std::array<uint32_t, 64>, 8>;
// Folding P into the S-box tables leaves a round with eight lookups and XORs. The contributions
// can be XORed because each S-box fills its own four bits of the word.
constexpr SpTable makeSp() {
    SpTable sp{};
    for (int j = 0; j < 8; ++j) {
        for (int x = 0; x < 64; ++x) {
            // The outer bits of the chunk choose the row and the four middle bits the column. For
            // x = 37 (100101) that is row 3, column 2, so S-box 0 is read at index 50 and gives 8.
            const int row = ((x >> 4) & 2) | (x & 1);
            const int col = (x >> 1) & 15;
            // S-box 0 supplies the top four bits (shift 28) and S-box 7 the lowest four (shift 0),
            // the order in which P counts its input bits.
            const uint32_t s = uint32_t(kS[j][row * 16 + col]) << (28 - 4 * j);
            uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
            sp[j][x] = p;
        }
    }
    return sp;
}
// Evaluated by the compiler, so the table is ready before any code runs and needs no
// initialisation order or locking.
constexpr SpTable kSp = makeSp();

// Round keys of one DES key, 2 words per round: the 6-bit chunks k1, k3, k5, k7
// and k2, k4, k6, k8 in the bytes of the two words, so that the expansion of R
// becomes two rotations.
void desKeySchedule(const unsigned char* key, bool decrypt, uint32_t* out) {
    unsigned char pc1[56];
    // One key bit goes into each byte. Entry 57 becomes index 56, which is byte 7, shift 7: the
    // top bit of the last key byte. The table names no multiple of 8, so the parity bits of the
    // key have no effect.
    for (int i = 0; i < 56; ++i) pc1[i] = (key[(kPC1[i] - 1) >> 3] >> (7 - ((kPC1[i] - 1) & 7))) & 1;
    uint32_t words[32];
    for (int round = 0, shifted = 0; round < 16; ++round) {
        // The shifts are summed and applied to the unrotated halves, so no rotated copy is carried
        // from round to round.
        shifted += kShifts[round];
        unsigned char cd[56];
        for (int i = 0; i < 28; ++i) {
            // Each half rotates within its own 28 bits; the modulo wraps the index and must not
            // run across both halves.
            cd[i] = pc1[(i + shifted) % 28];
            cd[28 + i] = pc1[28 + (i + shifted) % 28];
        }
        uint32_t odd = 0, even = 0;
        for (int chunk = 0; chunk < 8; ++chunk) {
            uint32_t v = 0;
            for (int b = 0; b < 6; ++b) v = (v << 1) | cd[kPC2[chunk * 6 + b] - 1];
            // Chunks are taken in pairs, one for each word: chunks 0 and 1 go to bits 24 to 29,
            // chunks 6 and 7 to bits 0 to 5. desRounds extracts them with the same shifts.
            const int shift = 24 - 8 * (chunk / 2);
            (chunk % 2 ? even : odd) |= v << shift;
        }
        words[2 * round] = odd;
        words[2 * round + 1] = even;
        Kalmora::wipe(cd, sizeof cd);
    }
    for (int round = 0; round < 16; ++round) {
        // DES decrypts with the same rounds and the round keys in reverse, so the direction is
        // settled here and desRounds needs no flag.
        const int from = decrypt ? 15 - round : round;
        out[2 * round] = words[2 * from];
        out[2 * round + 1] = words[2 * from + 1];
    }
    Kalmora::wipe(pc1, sizeof pc1);
    Kalmora::wipe(words, sizeof words);
}

// Swaps the bits of b under the mask with the bits of a that lie n places higher. Doing it twice
// restores both words, which is what lets finalPermutation undo initialPermutation.
inline void permOp(uint32_t& a, uint32_t& b, unsigned n, uint32_t mask) {
    const uint32_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

inline void initialPermutation(uint32_t& l, uint32_t& r) {
    permOp(l, r, 4, 0x0f0f0f0f);
    permOp(l, r, 16, 0x0000ffff);
    permOp(r, l, 2, 0x33333333);
    permOp(r, l, 8, 0x00ff00ff);
    permOp(l, r, 1, 0x55555555);
}

// The same swaps as initialPermutation in reverse order, so a change to one must be mirrored in
// the other.
inline void finalPermutation(uint32_t& l, uint32_t& r) {
    permOp(l, r, 1, 0x55555555);
    permOp(r, l, 8, 0x00ff00ff);
    permOp(r, l, 2, 0x33333333);
    permOp(l, r, 16, 0x0000ffff);
    permOp(l, r, 4, 0x0f0f0f0f);
}

// Sixteen rounds with one schedule; leaves the halves swapped as the cipher ends.
inline void desRounds(uint32_t& l, uint32_t& r, const uint32_t* ks) {
    for (int round = 0; round < 16; ++round) {
        // The rotations line up the overlapping six-bit groups of the expansion with the key
        // chunks. Rotated right by 3, R has its bits 32, 1, 2, 3, 4, 5 at positions 29 to 24;
        // rotated left by 1, it has bits 4 to 9 there.
        const uint32_t a = rotr(r, 3) ^ ks[2 * round];
        const uint32_t b = rotl(r, 1) ^ ks[2 * round + 1];
        l ^= kSp[0][(a >> 24) & 63] ^ kSp[2][(a >> 16) & 63] ^ kSp[4][(a >> 8) & 63] ^ kSp[6][a & 63] ^
             kSp[1][(b >> 24) & 63] ^ kSp[3][(b >> 16) & 63] ^ kSp[5][(b >> 8) & 63] ^ kSp[7][b & 63];
        const uint32_t t = l;
        l = r;
        r = t;
    }
    // The loop swaps the halves after the sixteenth round as well, where DES does not; this takes
    // that swap back. The result can then go straight into another stage.
    const uint32_t t = l;
    l = r;
    r = t;
}

// Single DES with schedule 1, or triple DES through the schedules in the given order.
// The permutations between the stages cancel, so they run only once.
void desBlock(const SK_CTX* ctx, bool decrypt, const unsigned char* in, unsigned char* out) {
    const uint32_t* k1 = ctx->schedule;
    const uint32_t* k2 = ctx->schedule + 32;
    // With a two-key schedule of 64 words the third stage reuses the first key.
    const uint32_t* k3 = ctx->scheduleSize == 96 ? ctx->schedule + 64 : k1;
    // Both halves are read before anything is written, so in and out may be the same buffer, as
    // they are when the chain is encrypted in place.
    uint32_t l = loadBE(in), r = loadBE(in + 4);
    initialPermutation(l, r);
    // A schedule has 32 words for each 8-byte key, so fewer than 64 means one key and a single
    // stage.
    if (ctx->scheduleSize < 64) {
        desRounds(l, r, k1);
    } else if (!decrypt) {
        desRounds(l, r, k1);
        desRounds(l, r, k2);
        desRounds(l, r, k3);
    } else {
        // The stages run in reverse for decryption. Each schedule was already built for its
        // direction by setUpKey, so a context set up for one direction cannot serve the other.
        desRounds(l, r, k3);
        desRounds(l, r, k2);
        desRounds(l, r, k1);
    }
    finalPermutation(l, r);
    storeBE(out, l);
    storeBE(out + 4, r);
}

// ---------------------------------------------------------------- AES

constexpr uint8_t xtime(uint8_t x) {
    // Doubles an element of the AES field. A bit that leaves the byte is folded back with 0x1b, so
    // 0x80 becomes 0x1b.
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}
// Shift-and-add multiplication in the AES field, adding by XOR: for b = 3 the result is a ^
// xtime(a).
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// One table for each direction is enough: the entries for rows 1 to 3 are those of row 0 rotated
// by 8, 16 and 24 bits.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inverse[256];
    uint32_t encrypt[256];  // S then MixColumns for the byte of row 0, little-endian column
    uint32_t decrypt[256];  // InvS then InvMixColumns for the byte of row 0
};

constexpr AesTables makeAesTables() {
    AesTables t{};
    // Inverses through powers of the generator 3, cheap enough for constant evaluation.
    uint8_t power[255]{}, log[256]{};
    // p ^= xtime(p) multiplies by 3. The 255 powers meet each nonzero byte once, so log is filled
    // for all but 0, which has no logarithm.
    for (int i = 0, p = 1; i < 255; ++i) {
        power[i] = uint8_t(p);
        log[p] = uint8_t(i);
        p ^= xtime(uint8_t(p));
    }
    for (int x = 0; x < 256; ++x) {
        // The inverse of 3^k is 3^(255 - k). The modulo is for x = 1, whose logarithm 0 would give
        // index 255, one past the table. Zero has no inverse and is mapped to 0.
        const uint8_t inv = x ? power[(255 - log[x]) % 255] : 0;
        uint8_t s = inv;
        // XORs the inverse with its rotations by 1 to 4 bits, then adds 0x63. For x = 1 this is 1
        // ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and with 0x63 it becomes 0x7c.
        for (int i = 1; i < 5; ++i) s ^= uint8_t((inv << i) | (inv >> (8 - i)));
        s ^= 0x63;
        t.sbox[x] = s;
        t.inverse[s] = uint8_t(x);
    }
    // This needs a second pass, because the inverse box is complete only once each S-box value has
    // been placed.
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x], i = t.inverse[x];
        t.encrypt[x] =
            uint32_t(gmul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(gmul(s, 3)) << 24;
        t.decrypt[x] = uint32_t(gmul(i, 14)) | uint32_t(gmul(i, 9)) << 8 | uint32_t(gmul(i, 13)) << 16 |
                       uint32_t(gmul(i, 11)) << 24;
    }
    return t;
}
constexpr AesTables kAes = makeAesTables();

uint32_t subWord(uint32_t w) {
    return uint32_t(kAes.sbox[w & 255]) | uint32_t(kAes.sbox[(w >> 8) & 255]) << 8 |
           uint32_t(kAes.sbox[(w >> 16) & 255]) << 16 | uint32_t(kAes.sbox[w >> 24]) << 24;
}

// The decrypt table applies the inverse S-box before InvMixColumns. Passing each byte through the
// S-box first cancels that, leaving InvMixColumns alone.
uint32_t invMixColumn(uint32_t w) {
    return kAes.decrypt[kAes.sbox[w & 255]] ^ rotl(kAes.decrypt[kAes.sbox[(w >> 8) & 255]], 8) ^
           rotl(kAes.decrypt[kAes.sbox[(w >> 16) & 255]], 16) ^ rotl(kAes.decrypt[kAes.sbox[w >> 24]], 24);
}

// FIPS 197 key expansion into keyLength + 28 little-endian words; for decryption the
// inner round keys get InvMixColumns (the equivalent inverse cipher).
void aesKeySchedule(const unsigned char* key, unsigned long keyLength, bool decrypt, uint32_t* w) {
    const unsigned nk = unsigned(keyLength / 4);
    // Four words for each round key, the initial one included: 44, 52 or 60 words for keys of 16,
    // 24 or 32 bytes.
    const unsigned total = unsigned(keyLength + 28);
    for (unsigned i = 0; i < nk; ++i) w[i] = loadLE(key + 4 * i);
    uint8_t rcon = 1;
    for (unsigned i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // In a little-endian word a right rotation by 8 moves the second byte to the front, as
            // RotWord does, and the round constant lands in the first byte.
            t = subWord(rotr(t, 8)) ^ rcon;
            // Doubling in the field carries the constant past 0x80: with a 16-byte key the last
            // two are 0x1b and 0x36.
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // This extra substitution applies to 32-byte keys only, where nk is 8.
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // This runs after the whole expansion, since later words are derived from the untransformed
    // ones. The first and last round keys stay as they are because no InvMixColumns step lies
    // between them and the data.
    if (decrypt)
        for (unsigned i = 4; i < total - 4; ++i) w[i] = invMixColumn(w[i]);
}

// The inverse of the schedule size: 44 words give 10 rounds, 52 give 12 and 60 give 14.
unsigned aesRounds(const SK_CTX* ctx) {
    return unsigned(ctx->scheduleSize / 4 - 1);
}

// Row r of output column C comes from input column C + r * Step: Step 1 is ShiftRows,
// Step 3 InvShiftRows. Constant indices keep the state in registers.
template <unsigned Step, unsigned C>
inline uint32_t roundColumn(const uint32_t (&table)[256], const uint32_t (&s)[4]) {
    // The table holds the column for a byte in row 0; rotating by 8 bits for each row moves it to
    // where a byte of that row contributes.
    return table[s[C] & 255] ^ rotl(table[(s[(C + Step) & 3] >> 8) & 255], 8) ^
           rotl(table[(s[(C + 2 * Step) & 3] >> 16) & 255], 16) ^
           rotl(table[s[(C + 3 * Step) & 3] >> 24], 24);
}

template <unsigned Step, unsigned C>
inline uint32_t lastColumn(const uint8_t (&box)[256], const uint32_t (&s)[4]) {
    // The final round has no MixColumns, so plain box bytes are put in place instead of table
    // words.
    return uint32_t(box[s[C] & 255]) | uint32_t(box[(s[(C + Step) & 3] >> 8) & 255]) << 8 |
           uint32_t(box[(s[(C + 2 * Step) & 3] >> 16) & 255]) << 16 |
           uint32_t(box[s[(C + 3 * Step) & 3] >> 24]) << 24;
}

// Encryption walks the round keys up, decryption (the equivalent inverse cipher) down.
template <unsigned Step>
void aesBlock(const SK_CTX* ctx, const uint32_t (&table)[256], const uint8_t (&box)[256],
              const unsigned char* in, unsigned char* out) {
    const unsigned rounds = aesRounds(ctx);
    const int stride = Step == 1 ? 4 : -4;
    // Decryption begins at the last round key, word 40 for 10 rounds, and the negative stride
    // brings it to word 0 in the final round.
    const uint32_t* rk = ctx->schedule + (Step == 1 ? 0 : 4 * rounds);
    // The whole block is loaded before the first store, so in and out may be the same buffer.
    uint32_t s[4] = {loadLE(in) ^ rk[0], loadLE(in + 4) ^ rk[1], loadLE(in + 8) ^ rk[2],
                     loadLE(in + 12) ^ rk[3]};
    for (unsigned round = 1; round < rounds; ++round) {
        rk += stride;
        // The new columns are built aside because each of them reads all four old ones.
        const uint32_t t[4] = {roundColumn<Step, 0>(table, s) ^ rk[0], roundColumn<Step, 1>(table, s) ^ rk[1],
                               roundColumn<Step, 2>(table, s) ^ rk[2],
                               roundColumn<Step, 3>(table, s) ^ rk[3]};
        s[0] = t[0], s[1] = t[1], s[2] = t[2], s[3] = t[3];
    }
    rk += stride;
    storeLE(out, lastColumn<Step, 0>(box, s) ^ rk[0]);
    storeLE(out + 4, lastColumn<Step, 1>(box, s) ^ rk[1]);
    storeLE(out + 8, lastColumn<Step, 2>(box, s) ^ rk[2]);
    storeLE(out + 12, lastColumn<Step, 3>(box, s) ^ rk[3]);
}

void aesEncryptBlock(const SK_CTX* ctx, const unsigned char* in, unsigned char* out) {
    aesBlock<1>(ctx, kAes.encrypt, kAes.sbox, in, out);
}

void aesDecryptBlock(const SK_CTX* ctx, const unsigned char* in, unsigned char* out) {
    aesBlock<3>(ctx, kAes.decrypt, kAes.inverse, in, out);
}

// ---------------------------------------------------------------- RC4

// The permutation fills schedule words 0-63, the counters i and j the first two bytes of word 64.
unsigned char* rc4State(SK_CTX* ctx) {
    return reinterpret_cast<unsigned char*>(ctx->schedule);
}

// Expects a nonzero key length, which validKeyLength ensures, as the key index is taken modulo it.
// The counters behind the permutation are not set here, so the stream starts from what the context
// holds there; a new stream needs them zero.
void rc4KeySchedule(SK_CTX* ctx, const unsigned char* key, unsigned long keyLength) {
    unsigned char* s = rc4State(ctx);
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (unsigned i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % keyLength]) & 255;
        const unsigned char t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
}

// ---------------------------------------------------------------- engine core

void cipherBlock(const SK_CTX* ctx, Family family, const unsigned char* in, unsigned char* out) {
    // A family other than DES is taken for AES, so the caller must have ruled out the rest, as
    // encryptBlock does.
    if (family == Family::Des)
        desBlock(ctx, false, in, out);
    else
        aesEncryptBlock(ctx, in, out);
}

void inverseBlock(const SK_CTX* ctx, Family family, const unsigned char* in, unsigned char* out) {
    if (family == Family::Des)
        desBlock(ctx, true, in, out);
    else
        aesDecryptBlock(ctx, in, out);
}

// Runs one whole block through the mode and advances ctx->chain where the mode chains. RC4 is left
// to SK_EncryptStream and does nothing here.
void encryptBlock(SK_CTX* ctx, const MechanismInfo& info, const unsigned char* in, unsigned char* out) {
    const unsigned long bl = ctx->blockLength;
    if (info.family != Family::Des && info.family != Family::Aes) return;
    switch (info.mode) {
        case Mode::Ecb:
            cipherBlock(ctx, info.family, in, out);
            break;
        case Mode::Cbc:
        case Mode::CbcPad:
            // The input is mixed into the chain and encrypted there, so the chain ends as the
            // cipher block that the next block needs. Input is consumed before out is written, so
            // the two may coincide.
            for (unsigned long i = 0; i < bl; ++i) ctx->chain[i] ^= in[i];
            cipherBlock(ctx, info.family, ctx->chain, ctx->chain);
            std::memcpy(out, ctx->chain, bl);
            break;
        case Mode::Mac:
            // The same chaining as CBC with the cipher block kept only in the chain, which is why
            // a MAC may pass a null out.
            for (unsigned long i = 0; i < bl; ++i) ctx->chain[i] ^= in[i];
            cipherBlock(ctx, info.family, ctx->chain, ctx->chain);
            break;
        default:
            break;
    }
}

void decryptBlock(SK_CTX* ctx, const MechanismInfo& info, const unsigned char* in, unsigned char* out) {
    const unsigned long bl = ctx->blockLength;
    if (info.family != Family::Des && info.family != Family::Aes) return;
    switch (info.mode) {
        case Mode::Ecb:
            inverseBlock(ctx, info.family, in, out);
            break;
        case Mode::Cbc:
        case Mode::CbcPad: {
            // Keep the cipher block: in and out may be the same buffer.
            unsigned char cipher[16];
            std::memcpy(cipher, in, bl);
            inverseBlock(ctx, info.family, cipher, out);
            // The previous cipher block must be used here before the next statement replaces it
            // with the current one.
            for (unsigned long i = 0; i < bl; ++i) out[i] ^= ctx->chain[i];
            std::memcpy(ctx->chain, cipher, bl);
            break;
        }
        default:
            break;
    }
}

using BlockFunction = void (*)(SK_CTX*, const MechanismInfo&, const unsigned char*, unsigned char*);

// Hands the input to `block` in whole blocks, through the pending block where input is
// split across calls. With holdLast a full block is processed only once more input
// follows, so the last one stays pending for Final. Answers the bytes written to out
// (out may be null for MACs, which write nothing).
unsigned long processBlocks(SK_CTX* ctx, const unsigned char* in, unsigned long length, unsigned char* out,
                            bool holdLast, BlockFunction block) {
    const MechanismInfo info = lookup(ctx->mechanism);
    const unsigned long bl = ctx->blockLength;
    unsigned long written = 0;
    // A null out is passed on as null without adding an offset to it. The count grows for MAC
    // blocks as well, and SK_SignUpdate ignores it.
    auto emit = [&](const unsigned char* from) {
        block(ctx, info, from, out ? out + written : nullptr);
        written += bl;
    };
    for (;;) {
        // A full pending block is older than the new input and has to go first. With holdLast it
        // waits until there is at least one more byte.
        if (ctx->pendingCount == bl && (!holdLast || length > 0)) {
            emit(ctx->pending);
            ctx->pendingCount = 0;
        }
        // Whole blocks skip the copy only while nothing is pending, or the order of the bytes
        // would break. With 16-byte blocks and 32 bytes of input, holdLast lets one block through
        // here and the other becomes pending.
        for (; ctx->pendingCount == 0 && (length > bl || (length == bl && !holdLast)); in += bl, length -= bl)
            emit(in);
        if (length == 0) break;
        // Fills up the pending block and goes round again. With 5 of 16 bytes pending and 20 new
        // ones, 11 complete the block, the next pass processes it and the last 9 become pending.
        const unsigned long take = bl - ctx->pendingCount < length ? bl - ctx->pendingCount : length;
        std::memcpy(ctx->pending + ctx->pendingCount, in, take);
        ctx->pendingCount += take;
        in += take;
        length -= take;
    }
    return written;
}

bool isMacContext(const SK_CTX* ctx) {
    return lookup(ctx->mechanism).mode == Mode::Mac;
}

bool validKeyLength(Family family, unsigned long keyLength) {
    // Other lengths would overflow the schedule (AES) or decrypt wrongly (DES).
    switch (family) {
        case Family::Rc4:
            // An empty key would make the key schedule divide by zero.
            return keyLength > 0;
        case Family::Des:
            return keyLength == 8 || keyLength == 16 || keyLength == 24;
        case Family::Aes:
            return keyLength == 16 || keyLength == 24 || keyLength == 32;
        default:
            return false;
    }
}

void setUpKey(SK_CTX* ctx, Family family, const unsigned char* key, unsigned long keyLength, bool decrypt) {
    switch (family) {
        case Family::Rc4:
            rc4KeySchedule(ctx, key, keyLength);
            // Counted in words: 64 for the permutation and one for the two counters.
            ctx->scheduleSize = 65;
            // A block length of 1 marks the context as set up and makes the size sums in
            // cryptUpdate come out as the input length.
            ctx->blockLength = 1;
            break;
        case Family::Des:
            // EDE: keys 1 and 3 run in the operation's direction, key 2 in the other.
            desKeySchedule(key, decrypt, ctx->schedule);
            if (keyLength >= 16) desKeySchedule(key + 8, !decrypt, ctx->schedule + 32);
            if (keyLength == 24) desKeySchedule(key + 16, decrypt, ctx->schedule + 64);
            // 32 words for each 8-byte key: 32, 64 or 96, the values desBlock uses to tell the
            // variants apart.
            ctx->scheduleSize = keyLength * 4;
            ctx->blockLength = 8;
            break;
        case Family::Aes:
            aesKeySchedule(key, keyLength, decrypt, ctx->schedule);
            ctx->scheduleSize = keyLength + 28;
            ctx->blockLength = 16;
            break;
        default:
            break;
    }
}

// Sets the mechanism and the key only. The chain and the pending count are not touched, so CBC
// starts from the bytes already in ctx->chain, and a new operation needs a context with nothing
// pending.
unsigned long cryptInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                        unsigned long keyLength, bool decrypt) {
    if (!ctx) return SK_CKR_ARGUMENTS_BAD;
    const MechanismInfo info = lookup(mechanism);
    // MAC mechanisms are refused because SK_SignInit sets them up, together with their MAC length.
    if (info.family == Family::None || info.mode == Mode::Mac) {
        ctx->mechanism = 0;
        return SK_CKR_MECHANISM_INVALID;
    }
    ctx->mechanism = mechanism;
    if (!key || !validKeyLength(info.family, keyLength)) return SK_CKR_KEY_SIZE_RANGE;
    setUpKey(ctx, info.family, key, keyLength, decrypt);
    // Padded decryption cannot know whether a full block is the last one, so it keeps one back for
    // SK_DecryptFinal to strip the padding from.
    if (decrypt) ctx->holdBack = info.mode == Mode::CbcPad ? 1 : 0;
    return SK_CKR_OK;
}

unsigned long cryptUpdate(SK_CTX* ctx, const unsigned char* in, unsigned long inLength, unsigned char* out,
                          unsigned long* outLength, BlockFunction block) {
    if (!ctx || !outLength) return SK_CKR_ARGUMENTS_BAD;
    // An empty update succeeds before in is looked at, so in may be null with a zero length.
    if (inLength == 0) {
        *outLength = 0;
        return SK_CKR_OK;
    }
    if (!in) return SK_CKR_DATA_INVALID;
    const unsigned long bl = ctx->blockLength;
    if (bl == 0) return SK_CKR_OPERATION_NOT_INITIALIZED;
    // A MAC context writes no output, so its count of written bytes would be a lie.
    if (isMacContext(ctx)) return SK_CKR_OPERATION_NOT_INITIALIZED;

    const unsigned long total = ctx->pendingCount + inLength;
    // Taking one off the total keeps the last full block back. With 16-byte blocks and 32 bytes in
    // all, holdBack gives 16 * (31 / 16) = 16 and otherwise the answer is 32. The total is at
    // least 1 here, so the subtraction cannot wrap.
    const unsigned long needed = bl * ((ctx->holdBack ? total - 1 : total) / bl);
    // A size query or a short buffer returns before any input is taken, so the caller repeats the
    // call with the same data.
    if (!out || *outLength < needed) {
        const bool query = !out;
        *outLength = needed;
        return query ? SK_CKR_OK : SK_CKR_BUFFER_TOO_SMALL;
    }
    // The block functions ignore RC4, so it branches off here. Decryption takes the same path,
    // since XOR with the same key stream undoes itself.
    if (lookup(ctx->mechanism).family == Family::Rc4) {
        SK_EncryptStream(ctx, in, inLength, out);
        *outLength = inLength;
        return SK_CKR_OK;
    }
    *outLength = processBlocks(ctx, in, inLength, out, ctx->holdBack != 0, block);
    return SK_CKR_OK;
}

// Size rules shared by the padded Finals: true when the call ends with a size answer.
bool finalSizeAnswer(unsigned char* out, unsigned long* outLength, unsigned long needed, unsigned long& rv) {
    // A null out asks for the size and succeeds; a short buffer fails. Both report the needed
    // length, and rv is set only when the answer is true.
    if (out && *outLength >= needed) return false;
    rv = out ? SK_CKR_BUFFER_TOO_SMALL : SK_CKR_OK;
    *outLength = needed;
    return true;
}

}  // namespace

extern "C" {

unsigned long SK_EncryptInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                             unsigned long keyLength) {
    return cryptInit(ctx, mechanism, key, keyLength, false);
}

unsigned long SK_DecryptInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                             unsigned long keyLength) {
    return cryptInit(ctx, mechanism, key, keyLength, true);
}

unsigned long SK_EncryptUpdate(SK_CTX* ctx, const unsigned char* in, unsigned long inLength,
                               unsigned char* out, unsigned long* outLength) {
    return cryptUpdate(ctx, in, inLength, out, outLength, encryptBlock);
}

unsigned long SK_DecryptUpdate(SK_CTX* ctx, const unsigned char* in, unsigned long inLength,
                               unsigned char* out, unsigned long* outLength) {
    return cryptUpdate(ctx, in, inLength, out, outLength, decryptBlock);
}

unsigned long SK_EncryptFinal(SK_CTX* ctx, unsigned char* out, unsigned long* outLength) {
    if (!ctx || !outLength) return SK_CKR_ARGUMENTS_BAD;
    const unsigned long bl = ctx->blockLength;
    if (bl == 0) return SK_CKR_OPERATION_NOT_INITIALIZED;
    // Without padding, bytes short of a block cannot be processed. The error leaves the context
    // alone, so more input may still follow.
    if (lookup(ctx->mechanism).mode != Mode::CbcPad) {
        if (ctx->pendingCount) return SK_CKR_DATA_LEN_RANGE;
        *outLength = 0;
    } else {
        unsigned long rv;
        if (finalSizeAnswer(out, outLength, bl, rv)) return rv;
        // Each padding byte holds the number of padding bytes: 13 pending bytes of 16 get three
        // bytes of 3. With nothing pending a whole block of 16s is added, so that the padding can
        // always be told from data.
        const unsigned char pad = static_cast<unsigned char>(bl - ctx->pendingCount);
        std::memset(ctx->pending + ctx->pendingCount, pad, pad);
        SK_EncryptBlock(ctx, ctx->pending, out);
        *outLength = bl;
    }
    // Success ends the operation and clears the key schedule and chain with it. The earlier
    // returns skip this, so the call can be repeated after a size answer.
    Kalmora::wipe(ctx, sizeof *ctx);
    return SK_CKR_OK;
}

unsigned long SK_DecryptFinal(SK_CTX* ctx, unsigned char* out, unsigned long* outLength) {
    if (!ctx || !outLength) return SK_CKR_ARGUMENTS_BAD;
    const unsigned long bl = ctx->blockLength;
    if (bl == 0) return SK_CKR_OPERATION_NOT_INITIALIZED;
    if (lookup(ctx->mechanism).mode != Mode::CbcPad) {
        if (ctx->pendingCount) return SK_CKR_DATA_LEN_RANGE;
        *outLength = 0;
    } else {
        unsigned long rv;
        // Asks for a whole block although fewer bytes will count, since the padding length is
        // known only after decryption.
        if (finalSizeAnswer(out, outLength, bl, rv)) return rv;
        // Updates hold the last full block back, so anything else pending means the ciphertext was
        // empty or not a multiple of the block length.
        if (ctx->pendingCount != bl) {
            std::printf("p->Buse: %d\n", int(ctx->pendingCount));
            std::printf("bufsize: %d\n", int(bl));
            return SK_CKR_ENCRYPTED_DATA_LEN_RANGE;
        }
        // Decrypt into a scratch block with a saved chain, so a bad pad leaves the
        // context and the caller's buffer as they were.
        unsigned char plain[16], chain[16];
        // Decrypting moves the chain on to the current cipher block, so the old value is needed to
        // put the context back.
        std::memcpy(chain, ctx->chain, sizeof chain);
        SK_DecryptBlock(ctx, ctx->pending, plain);
        const unsigned n = plain[bl - 1];
        bool valid = n != 0 && n <= bl;
        // Each of the last n bytes must equal n. The loop relies on the range check before it: an
        // n above the block length would index in front of plain.
        for (unsigned i = 0; valid && i < n; ++i) valid = plain[bl - 1 - i] == n;
        if (!valid) {
            std::memcpy(ctx->chain, chain, sizeof chain);
            Kalmora::wipe(plain, sizeof plain);
            return SK_CKR_ENCRYPTED_DATA_INVALID;
        }
        // The whole block is copied, padding included; only the length reported, from 0 to one
        // less than a block, tells the caller which bytes are data.
        std::memcpy(out, plain, bl);
        Kalmora::wipe(plain, sizeof plain);
        *outLength = bl - n;
    }
    Kalmora::wipe(ctx, sizeof *ctx);
    return SK_CKR_OK;
}

unsigned long SK_SignInit(SK_CTX* ctx, unsigned long mechanism, const unsigned char* key,
                          unsigned long keyLength) {
    if (!ctx) return SK_CKR_ARGUMENTS_BAD;
    // A nonzero block length means that an operation is still under way, and its key and chain
    // must not be overwritten.
    if (ctx->blockLength) return SK_CKR_OPERATION_ACTIVE;
    const MechanismInfo info = lookup(mechanism);
    if (info.mode != Mode::Mac) {
        ctx->mechanism = 0;
        return SK_CKR_MECHANISM_INVALID;
    }
    ctx->mechanism = mechanism;
    if (!key || !validKeyLength(info.family, keyLength)) return SK_CKR_KEY_SIZE_RANGE;
    setUpKey(ctx, info.family, key, keyLength, false);
    // The MAC is half a block long: 4 bytes for DES and 8 for AES, for the general mechanisms too.
    ctx->macLength = ctx->blockLength / 2;
    return SK_CKR_OK;
}

unsigned long SK_SignUpdate(SK_CTX* ctx, const unsigned char* data, unsigned long length) {
    // Tested first, so an empty update succeeds whatever the other arguments are.
    if (length == 0) return SK_CKR_OK;
    if (!ctx) return SK_CKR_ARGUMENTS_BAD;
    if (!data) return SK_CKR_DATA_INVALID;
    const unsigned long bl = ctx->blockLength;
    // A cipher context would have its blocks written through the null output of a MAC.
    if (bl == 0 || !isMacContext(ctx)) return SK_CKR_OPERATION_NOT_INITIALIZED;
    // The last block, full or not, is folded in by SK_SignFinal.
    processBlocks(ctx, data, length, nullptr, true, encryptBlock);
    return SK_CKR_OK;
}

unsigned long SK_SignFinal(SK_CTX* ctx, unsigned char* mac, unsigned long* macLength) {
    if (!ctx || !macLength) return SK_CKR_ARGUMENTS_BAD;
    if (ctx->macLength == 0 || ctx->blockLength == 0 || !isMacContext(ctx))
        return SK_CKR_OPERATION_NOT_INITIALIZED;
    unsigned long rv;
    if (finalSizeAnswer(mac, macLength, ctx->macLength, rv)) return rv;
    const unsigned long bl = ctx->blockLength;
    // Pads with zeros up to the block end. A full pending block gets none, and an empty message is
    // processed as one block of zeros.
    std::memset(ctx->pending + ctx->pendingCount, 0, bl - ctx->pendingCount);
    // In MAC mode the result stays in ctx->chain, so no output buffer is needed; the MAC is the
    // leading part of that chain.
    SK_EncryptBlock(ctx, ctx->pending, nullptr);
    std::memcpy(mac, ctx->chain, ctx->macLength);
    *macLength = ctx->macLength;
    Kalmora::wipe(ctx, sizeof *ctx);
    return SK_CKR_OK;
}

// Processes exactly one block, past the pending buffer and without checks: the context must be set
// up for encryption and in must hold a whole block.
void SK_EncryptBlock(SK_CTX* ctx, const unsigned char* in, unsigned char* out) {
    encryptBlock(ctx, lookup(ctx->mechanism), in, out);
}

void SK_DecryptBlock(SK_CTX* ctx, const unsigned char* in, unsigned char* out) {
    decryptBlock(ctx, lookup(ctx->mechanism), in, out);
}

// Serves both directions and works in place, as each byte is read before its result is stored at
// the same index.
void SK_EncryptStream(SK_CTX* ctx, const unsigned char* in, unsigned long length, unsigned char* out) {
    unsigned char* s = rc4State(ctx);
    unsigned i = s[256], j = s[257];
    for (unsigned long n = 0; n < length; ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        const unsigned char t = s[i];
        s[i] = s[j];
        s[j] = t;
        out[n] = in[n] ^ s[(s[i] + s[j]) & 255];
    }
    // Stored back so that the next call continues the key stream; splitting the data over several
    // calls gives the same output as one call.
    s[256] = static_cast<unsigned char>(i);
    s[257] = static_cast<unsigned char>(j);
}

// Spreads 56 key bits over eight bytes, seven in the upper bits of each, and leaves the low bit
// for parity. The shifts run from 49 down to 0, so seven bytes of 0xff become eight of 0xfe.
void DESExp(const unsigned char* in7, unsigned char* out8) {
    uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = (bits << 8) | in7[i];
    for (int i = 0; i < 8; ++i) out8[i] = static_cast<unsigned char>(((bits >> (49 - 7 * i)) & 0x7f) << 1);
    DESPrt(out8, 8);
}

// Gives each byte an odd number of one bits by flipping the lowest bit where the count is even:
// 0x00 becomes 0x01, while 0xfe with its seven ones stays. The key schedule skips that bit, so the
// key's effect does not change.
void DESPrt(unsigned char* buffer, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i)
        if (__builtin_parity(buffer[i]) == 0) buffer[i] ^= 1;
}

}  // extern "C"
