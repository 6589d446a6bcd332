// URL-encoded form field decoder (see KalmoraForm.h).
#include "KalmoraForm.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// What a byte is to the decoder: most are taken as they stand, in runs.
enum Kind : unsigned char { Plain, Stop, Plus, Percent };

constexpr std::array<Kind, 256> makeKinds() {
    std::array<Kind, 256> kinds{};
    kinds['='] = kinds['&'] = kinds['\r'] = kinds['\n'] = Stop;
    kinds['+'] = Plus;
    kinds['%'] = Percent;
    return kinds;
}
constexpr std::array<Kind, 256> Kinds = makeKinds();

Kind kind(char c) {
    return Kinds[static_cast<unsigned char>(c)];
}

// Where the first marked byte (all bits set) of a compared block lies: the halves hold the
// block's bytes in memory order.
size_t firstMarked(const uint64_t (&halves)[2]) {
    const int half = halves[0] ? 0 : 1;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return 8 * half + __builtin_ctzll(halves[half]) / 8;
#else
    return 8 * half + __builtin_clzll(halves[half]) / 8;
#endif
}

// The first byte at or after at that is not Plain (with StopsOnly: that is a Stop), or end.
template <bool StopsOnly>
const char* firstOf(const char* at, const char* end) {
    // Sixteen bytes at a time while none of them counts: a page's value is one long run.
    using Block = char __attribute__((vector_size(16)));
    while (end - at >= 16) {
        Block block;
        memcpy(&block, at, sizeof block);
        auto hit = (block == '=') | (block == '&') | (block == '\r') | (block == '\n');
        if (!StopsOnly) hit |= (block == '+') | (block == '%');
        uint64_t halves[2];
        memcpy(halves, &hit, sizeof halves);
        if (halves[0] | halves[1]) return at + firstMarked(halves);
        at += sizeof block;
    }
    while (at < end && (StopsOnly ? kind(*at) != Stop : kind(*at) == Plain)) ++at;
    return at;
}

const char* nextStop(const char* at, const char* end) {
    return firstOf<true>(at, end);
}

// The value of a hexadecimal digit, NotHex for any other byte.
constexpr unsigned char NotHex = 16;
constexpr std::array<unsigned char, 256> makeHexValues() {
    std::array<unsigned char, 256> values{};
    for (auto& value : values) value = NotHex;
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<unsigned char>(10 + i);
    return values;
}
constexpr std::array<unsigned char, 256> HexValues = makeHexValues();

unsigned char hexValue(char c) {
    return HexValues[static_cast<unsigned char>(c)];
}

bool isHex(char c) {
    return hexValue(c) != NotHex;
}

char escaped(char high, char low) {
    return static_cast<char>(hexValue(high) << 4 | hexValue(low));
}

// A key, decoded here without a receiver.
struct KeyText {
    static void take(void* context, const char* data, size_t size) {
        auto* key = static_cast<KeyText*>(context);
        memcpy(key->bytes + key->length, data, size);
        key->length += size;
    }
    size_t length = 0;
    char bytes[FormField::KeyBytes];
};

}  // namespace

// Decoded bytes gathered on the stack and handed on a block at a time, when the piece is done.
// A run of plain bytes that is all the piece holds is handed on from where it stands, so the
// common value is copied once, by its receiver.
class FormField::Piece {
  public:
    static constexpr size_t Bytes = 512;

    Piece(Take take, void* context) : take_(take), context_(context) {}
    ~Piece() {
        if (run_)
            take_(context_, run_, runSize_);
        else if (length_)
            take_(context_, bytes_, length_);
    }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    void put(char c) {
        if (run_) gather();
        if (length_ == Bytes) flush();
        bytes_[length_++] = c;
    }
    // The bytes stay where they are until the piece is done or more follow them.
    void append(const char* data, size_t size) {
        if (!size) return;
        if (!run_ && !length_) {
            run_ = data;
            runSize_ = size;
            return;
        }
        if (run_) gather();
        copy(data, size);
    }
    // Nothing gathered is handed on.
    void drop() {
        length_ = 0;
        run_ = nullptr;
    }

  private:
    void copy(const char* data, size_t size) {
        while (size) {
            if (length_ == Bytes) flush();
            const size_t part = size < Bytes - length_ ? size : Bytes - length_;
            memcpy(bytes_ + length_, data, part);
            length_ += part;
            data += part;
            size -= part;
        }
    }
    // More bytes follow the run held in place: it is copied in first.
    void gather() {
        const char* run = run_;
        run_ = nullptr;
        copy(run, runSize_);
    }
    void flush() {
        take_(context_, bytes_, length_);
        length_ = 0;
    }

    Take take_;
    void* context_;
    const char* run_ = nullptr;
    size_t runSize_ = 0;
    size_t length_ = 0;
    char bytes_[Bytes];
};

void FormField::feed(const char* bytes, size_t size) {
    const char* at = bytes;
    const char* const end = bytes + size;
    while (at < end) {
        switch (state_) {
            case State::KeyStart:
                if (*at == '=') {
                    state_ = State::Failed;
                    return;
                }
                if (*at == '&') {
                    ++at;
                } else if (*at == '\r' || *at == '\n') {
                    state_ = State::Done;
                    ++at;
                } else {
                    keyLength_ = 0;
                    state_ = State::Key;
                }
                break;
            case State::Key: {
                const char* stop = nextStop(at, end);
                const size_t length = static_cast<size_t>(stop - at);
                if (length >= KeyBytes - keyLength_) {
                    state_ = State::Failed;
                    return;
                }
                memcpy(key_ + keyLength_, at, length);
                keyLength_ += length;
                at = stop;
                if (at == end) break;
                if (*at == '=') {
                    wanted_ = keyMatches();
                    cut_ = Cut{};
                    state_ = State::Value;
                    ++at;
                } else {
                    // A key without a value gives nothing; a line end is read as at a key's start.
                    state_ = State::KeyStart;
                    if (*at == '&') ++at;
                }
                break;
            }
            case State::Value:
                at = valuePiece(at, end);
                break;
            case State::Done:
                if (*at != '\r' && *at != '\n') {
                    state_ = State::Failed;
                    return;
                }
                ++at;
                break;
            case State::Failed:
                return;
        }
    }
}

// The value's bytes up to its end or the piece's; answers where reading goes on.
const char* FormField::valuePiece(const char* at, const char* end) {
    // A "=" drops the value's bytes of this piece. Decoded bytes are handed on once a block is
    // full, so a value that can fill one is first looked through for it.
    if (!wanted_ || static_cast<size_t>(end - at) > Piece::Bytes - 2) {
        const char* stop = nextStop(at, end);
        if (stop < end && *stop == '=') {
            state_ = State::Failed;
            return end;
        }
        if (!wanted_) return valueEnd(stop, end);
    }
    Piece piece(take_, context_);
    const char* stop = decode(at, end, cut_, piece);
    if (stop < end && *stop == '=') {
        piece.drop();
        state_ = State::Failed;
        return end;
    }
    if (stop < end) finish(cut_, piece);
    return valueEnd(stop, end);
}

const char* FormField::valueEnd(const char* stop, const char* end) {
    if (stop == end) return end;
    state_ = *stop == '&' ? State::KeyStart : State::Done;
    return stop + 1;
}

// One byte after a "%" that a piece's end cut off from what follows it.
void FormField::afterCut(char c, Cut& cut, Piece& piece) {
    if (cut.escape == Escape::Percent) {
        cut.next = c;
        cut.escape = Escape::PercentNext;
        return;
    }
    cut.escape = Escape::None;
    if (isHex(cut.next) && isHex(c)) {
        piece.put(escaped(cut.next, c));
        return;
    }
    // No escape: the "%" stands, and the two bytes after it are read again.
    piece.put('%');
    if (cut.next == '%') {
        cut.escape = Escape::Percent;
        afterCut(c, cut, piece);
        return;
    }
    piece.put(cut.next == '+' ? ' ' : cut.next);
    if (c == '%')
        cut.escape = Escape::Percent;
    else
        piece.put(c == '+' ? ' ' : c);
}

// Decodes up to the first byte that ends a key or a value, or the end; answers where it
// stopped. A "%" among the last two bytes waits in the cut for what follows, as the library's
// decoder held it.
const char* FormField::decode(const char* at, const char* end, Cut& cut, Piece& piece) {
    while (at < end) {
        if (cut.escape != Escape::None) {
            if (kind(*at) == Stop) return at;
            afterCut(*at++, cut, piece);
            continue;
        }
        const char* run = at;
        at = firstOf<false>(at, end);
        piece.append(run, static_cast<size_t>(at - run));
        if (at == end) break;
        switch (kind(*at)) {
            case Stop:
                return at;
            case Plus:
                piece.put(' ');
                ++at;
                break;
            default:
                if (end - at >= 3 && isHex(at[1]) && isHex(at[2])) {
                    piece.put(escaped(at[1], at[2]));
                    at += 3;
                } else {
                    cut.escape = Escape::Percent;
                    ++at;
                }
        }
    }
    return at;
}

// The value ended: a "%" still waiting stands as written, with the byte after it.
void FormField::finish(Cut& cut, Piece& piece) {
    if (cut.escape == Escape::None) return;
    piece.put('%');
    if (cut.escape == Escape::PercentNext) piece.put(cut.next == '+' ? ' ' : cut.next);
    cut.escape = Escape::None;
}

bool FormField::keyMatches() const {
    // The name as it stands, the common case.
    if (plainName_ && keyLength_ == name_.size() && memcmp(key_, name_.data(), keyLength_) == 0) return true;
    // A key without escapes is itself decoded: most are, and need no copy.
    if (!memchr(key_, '%', keyLength_) && !memchr(key_, '+', keyLength_))
        return std::string_view(key_, strnlen(key_, keyLength_)) == name_;
    KeyText key;
    {
        Piece piece(&KeyText::take, &key);
        Cut cut;
        decode(key_, key_ + keyLength_, cut, piece);
        finish(cut, piece);
    }
    return std::string_view(key.bytes, strnlen(key.bytes, key.length)) == name_;
}
