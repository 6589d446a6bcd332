// A chip ATM card of software for kalmora_vcard (--card atm): the payment application, a
// PIN with a try counter, the PIN file, records of EF 1001 and EF 1080, the card serial and
// a transaction code under a test key. It answers from its state:
//   --pin DIGITS           the PIN (default 123456)
//   --serial TEXT          16 characters read by READ BINARY; the TAC answer carries the first 8
//   --tac-key HEX          24-byte triple-DES key of the TAC (default 0123...)
//   --record1001 HEX       answer of READ RECORD 1 of EF 1001 (records 2 and 3 follow it)
//   --record1080 HEX       answer of READ RECORD 1 of EF 1080
//   --pinpad 1             the reader's own pad has verified the PIN: the TAC needs no VERIFY
// TAC: triple-DES CBC, zero IV, of the first 16 bytes of SHA-256(data || the 8 serial bytes).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "VirtualCard.h"

namespace KalmoraVcard {

namespace {

const Bytes kAid{0xA0, 0x00, 0x00, 0x01, 0x72, 0x95, 0x00, 0x01};

Bytes sw(unsigned short word) {
    return {static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
}

Bytes withSw(Bytes data, unsigned short word) {
    Bytes s = sw(word);
    data.insert(data.end(), s.begin(), s.end());
    return data;
}

// Digits of a PIN block: nibbles up to the first F.
std::string pinOf(const unsigned char* block) {
    std::string digits;
    for (int i = 0; i < 16; ++i) {
        int nibble = i % 2 ? block[i / 2] & 0x0F : block[i / 2] >> 4;
        if (nibble == 0xF) break;
        digits += static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    return digits;
}

class AtmCard : public CardLogic {
  public:
    std::string pin = "123456";
    std::string serial = "8860012345678901";
    Bytes tacKey;
    Bytes record1001;
    Bytes record1080;
    bool pinpad = false;

    void reset() override {
        file_ = File::None;
        verified_ = false;
    }

    Bytes answer(const Bytes& a) override {
        if (a.size() < 4) return sw(0x6700);
        const unsigned char cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
        const size_t lc = a.size() > 5 ? a[4] : 0;
        const unsigned char* data = a.size() > 5 ? a.data() + 5 : nullptr;
        if (a.size() > 5 && a.size() < 5 + lc) return sw(0x6700);
        if (cla == 0x00 && ins == 0xA4 && p1 == 0x04) {
            if (lc == 8 && std::equal(kAid.begin(), kAid.end(), data)) {
                file_ = File::App;
                return sw(0x9000);
            }
            return sw(0x6A82);
        }
        if (file_ == File::None) return sw(0x6986);  // nothing works before the application
        if (cla == 0x00 && ins == 0xA4 && p1 == 0x02 && lc == 2) {
            const unsigned id = data[0] << 8 | data[1];
            if (id == 0x1001)
                file_ = File::Ef1001;
            else if (id == 0x1080)
                file_ = File::Ef1080;
            else if (id == 0x00C2)
                file_ = File::PinFile;
            else
                return sw(0x6A82);
            return sw(0x9000);
        }
        if (cla == 0x00 && ins == 0xB0) return withSw(Bytes(serial.begin(), serial.end()), 0x9000);
        if (cla == 0x00 && ins == 0x20 && p2 == 0x10 && lc == 8) {
            if (tries_ == 0) return sw(0x6983);
            if (pinOf(data) != pin) {
                --tries_;
                return sw(static_cast<unsigned short>(0x63C0 | tries_));
            }
            tries_ = 3;
            verified_ = true;
            return sw(0x9000);
        }
        if (cla == 0x80 && ins == 0x20) return sw(0x6E00);  // not an advanced reader's card
        if (cla == 0x00 && ins == 0xD2 && p1 == 0x01 && p2 == 0x04 && lc == 8 && file_ == File::PinFile) {
            if (!verified_) return sw(0x6982);
            pin = pinOf(data);
            return sw(0x9000);
        }
        if (cla == 0x00 && ins == 0xB2 && p2 == 0x04) {
            if (file_ == File::Ef1001 && p1 >= 1 && p1 <= 3) {
                Bytes record = record1001;
                if (!record.empty()) record.back() = static_cast<unsigned char>(record.back() + p1 - 1);
                return withSw(record, 0x9000);
            }
            if (file_ == File::Ef1080 && p1 == 1) return withSw(record1080, 0x9000);
            return sw(0x6A83);
        }
        if (cla == 0x00 && ins == 0xE2 && p1 == 0x10 && p2 == 0x80) {
            if (!verified_ && !pinpad) return sw(0x6982);
            return withSw(tacAnswer(data, lc), 0x9000);
        }
        return sw(0x6D00);
    }

  private:
    enum class File { None, App, Ef1001, Ef1080, PinFile };

    Bytes tacAnswer(const unsigned char* data, size_t length) {
        Bytes input(data, data + length);
        input.insert(input.end(), serial.begin(), serial.begin() + 8);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(input.data(), input.size(), digest);
        unsigned char tac[16];
        int n = 0, last = 0;
        unsigned char iv[8] = {};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, tacKey.data(), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, tac, &n, digest, 16);
        EVP_EncryptFinal_ex(ctx, tac + n, &last);
        EVP_CIPHER_CTX_free(ctx);
        Bytes out{0x08};
        out.insert(out.end(), serial.begin(), serial.begin() + 8);
        out.push_back(0x00);
        out.push_back(0x10);
        out.insert(out.end(), tac, tac + 16);
        return out;
    }

    File file_ = File::None;
    bool verified_ = false;
    int tries_ = 3;
};

}  // namespace

std::unique_ptr<CardLogic> atmCard(const std::vector<std::string>& arguments, std::string& why) {
    auto card = std::make_unique<AtmCard>();
    bool ok = true;
    card->tacKey = fromHex("0123456789ABCDEFFEDCBA98765432100011223344556677", ok);
    card->record1001 = fromHex("0102313233343536373839303132", ok);
    card->record1080 = fromHex(
        "0000034142430244450000"
        "3132333435363738",
        ok);
    for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--pin")
            card->pin = value;
        else if (name == "--serial" && value.size() == 16)
            card->serial = value;
        else if (name == "--tac-key")
            card->tacKey = fromHex(value, ok);
        else if (name == "--record1001")
            card->record1001 = fromHex(value, ok);
        else if (name == "--record1080")
            card->record1080 = fromHex(value, ok);
        else if (name == "--pinpad")
            card->pinpad = value == "1";
        else
            ok = false;
        if (!ok) {
            why = "bad atm card argument " + name + " " + value;
            return nullptr;
        }
    }
    if (arguments.size() % 2 || card->tacKey.size() != 24) {
        why = "atm card: arguments come in pairs, the TAC key has 24 bytes";
        return nullptr;
    }
    return card;
}

}  // namespace KalmoraVcard
