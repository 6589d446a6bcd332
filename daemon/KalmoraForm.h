// One field of a URL-encoded form body, decoded as the body arrives, in pieces split anywhere
// (also inside an escape): the daemon's pages send their data as one such field. The library's
// form decoder did the same at the cost of a zeroed block and its set-up per request.
//
// The rules are the library's, so that the bodies pages send are read as before:
// - fields are separated by "&"; a "\r" or "\n" ends the form (only more of them may follow);
// - "+" stands for a blank, "%" and two hexadecimal digits for that byte; a "%" without them
//   is kept as it stands;
// - a key is matched after decoding, up to a NUL it decodes to;
// - a "=" inside a value, a field without a key, or a key of KeyBytes or more ends the decoding:
//   nothing more is handed on, not even the value's bytes of the piece it came in;
// - a "%" among the last two bytes of a piece waits for the next piece; one still waiting when
//   the body ends is not handed on.
// Where the library's own results depended on where the pieces were cut (a "%" without digits
// next to a cut), it carried a "%" cut off by a field's end over into the next field's value,
// or it dropped the bytes after a NUL byte in a block of its own size, each value is decoded on
// its own, the same for any cut, NUL bytes kept.
#pragma once

#include <cstddef>
#include <string_view>

class FormField {
  public:
    // Receives the decoded bytes of the field's values, in order, in pieces of any size.
    using Take = void (*)(void* context, const char* data, size_t size);
    // The library's decoder, with the buffer the daemon gave it, took keys up to this size.
    static constexpr size_t KeyBytes = 516;

    FormField(std::string_view name, Take take, void* context)
        : name_(name),
          plainName_(name.find_first_of(std::string_view("%+\0", 3)) == std::string_view::npos),
          take_(take),
          context_(context) {}
    FormField(const FormField&) = delete;
    FormField& operator=(const FormField&) = delete;

    // The next bytes of the body.
    void feed(const char* bytes, size_t size);

  private:
    enum class State { KeyStart, Key, Value, Done, Failed };
    // Where the decoder stands inside an escape cut at the end of a piece.
    enum class Escape { None, Percent, PercentNext };
    struct Cut {
        Escape escape = Escape::None;
        char next = 0;  // the byte after the "%"
    };
    class Piece;

    const char* valuePiece(const char* at, const char* end);
    const char* valueEnd(const char* stop, const char* end);
    static const char* decode(const char* at, const char* end, Cut& cut, Piece& piece);
    static void afterCut(char c, Cut& cut, Piece& piece);
    static void finish(Cut& cut, Piece& piece);
    bool keyMatches() const;

    std::string_view name_;
    bool plainName_;  // a key that decodes to the name may be the name as it stands
    Take take_;
    void* context_;
    State state_ = State::KeyStart;
    bool wanted_ = false;  // the value being read belongs to the field
    Cut cut_;
    size_t keyLength_ = 0;
    char key_[KeyBytes];
};
