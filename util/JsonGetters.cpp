// Typed getters of the JSON parameter map and the per-key modifiers a page may send beside a
// key: encrypted under the page's secret, backslashes written as "*" or a marker, or Base64.
#include <strings.h>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AES.h"
#include "Console.h"
#include "Json.h"
#include "JsonNameOrder.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolText.h"

namespace {

// The getters report under the map's source name, as log readers know them.
constexpr const char* kSource = "Json";
constexpr const char* kDefaultKeyName = "Anmkqzi_rirtl_pmkfud";
// The default initialisation vector, assembled at run time from two 64-bit numbers.
constexpr std::uint64_t kDefaultIvHigh = 0x6B3F9A21D4C70E58ULL;
constexpr std::uint64_t kDefaultIvLow = 0x27B1E8053CF46A9DULL;
constexpr size_t kSecretKeyLength = 32;

struct ModifierSettings {
    std::string keyName;
    std::array<unsigned char, 16> iv;
};

bool isHexText(const char* text, size_t length) {
    if (!text || strlen(text) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

ModifierSettings readModifierSettings() {
    ModifierSettings settings;
    const char* name = getenv("KALMORA_MODIFIER_KEY_NAME");
    settings.keyName = name && *name ? name : kDefaultKeyName;
    for (int i = 0; i < 8; ++i) {
        settings.iv[i] = static_cast<unsigned char>(kDefaultIvHigh >> (56 - 8 * i));
        settings.iv[8 + i] = static_cast<unsigned char>(kDefaultIvLow >> (56 - 8 * i));
    }
    const char* ivText = getenv("KALMORA_MODIFIER_IV");
    if (isHexText(ivText, 2 * settings.iv.size())) {
        auto bytes = Kalmora::to_c_unique(HexDecode(ivText));
        if (bytes) memcpy(settings.iv.data(), bytes.get(), settings.iv.size());
    }
    return settings;
}

const ModifierSettings& modifierSettings() {
    static const ModifierSettings settings = readModifierSettings();
    return settings;
}

char* lookup(const KalmoraJsonMap* map, const char* name) {
    KalmoraJsonUnit key{const_cast<char*>(name), nullptr, nullptr, 0};
    return BinarySearchKalmoraJsonMap(map, key, 0, static_cast<int>(map->count) - 1);
}

// A modifier's key name: joined by hand (every getter asks), cut at the buffer as a formatted
// print would.
struct ModifierName {
    static constexpr size_t Most = 511;
    // The key's and the suffix's parts of the name, each cut where the buffer ends.
    static size_t keyPart(const char* key) { return strnlen(key, Most); }
    static size_t suffixPart(size_t keyLength, const char* suffix) {
        return strnlen(suffix, Most - keyLength);
    }

    ModifierName(const char* key, const char* suffix) {
        const size_t keyLength = keyPart(key);
        length = keyLength + suffixPart(keyLength, suffix);
        memcpy(text, key, keyLength);
        memcpy(text + keyLength, suffix, length - keyLength);
        text[length] = '\0';
    }
    char text[Most + 1];
    size_t length;
};

constexpr const char* kModifierStem = "_Kalmora";

// The key's modifier stem, the ModifierName of the key and kModifierStem, compared with names
// in its two parts: every getter asks, and the 512-byte name is not built for it.
struct ModifierStem {
    explicit ModifierStem(const char* key)
        : key(key),
          keyLength(ModifierName::keyPart(key)),
          stemLength(ModifierName::suffixPart(keyLength, kModifierStem)) {}

    // Where the name sorts against the stem, ignoring case as strcasecmp does; starts tells
    // whether the name begins with the whole stem.
    int order(const char* name, bool& starts) const {
        starts = false;
        if (keyLength > 0)
            if (const int order = firstLetterOrder(name, key)) return order;
        if (const int order = strncasecmp(name, key, keyLength)) return order;
        const char* rest = name + keyLength;
        if (const int order = strncasecmp(rest, kModifierStem, stemLength)) return order;
        starts = true;
        return rest[stemLength] != '\0';
    }

    const char* key;
    size_t keyLength;
    size_t stemLength;
};

// Whether the map holds any name that starts with the key's modifier stem: a request carries
// modifiers for few of its keys, and the others need not be looked up one modifier at a time.
// The names are sorted ignoring case, so the first name not below the stem tells; it comes
// after the key's own unit, where the search may start (from).
bool carriesModifiers(const KalmoraJsonMap* map, const char* key, unsigned long from) {
    constexpr unsigned long capacity = sizeof map->units / sizeof map->units[0];
    const unsigned long count = map->count < capacity ? map->count : capacity;
    if (from >= count) return false;
    const ModifierStem stem(key);
    unsigned long low = from;
    unsigned long high = count;
    // Whether the name at high starts with the stem; high is only lowered to a name compared.
    bool highStarts = false;
    while (low < high) {
        const unsigned long mid = (low + high) / 2;
        bool starts = false;
        if (stem.order(map->units[mid].name, starts) < 0) {
            low = mid + 1;
        } else {
            high = mid;
            highStarts = starts;
        }
    }
    return low < count && highStarts;
}

// A modifier is set when its key holds "true" in any letter case.
bool isModifierSet(const KalmoraJsonMap* map, const char* key, const char* suffix) {
    const ModifierName name(key, suffix);
    char flag[8] = {};
    ArrayCopyFree(flag, sizeof flag, lookup(map, name.text));
    return strcasecmp(flag, "true") == 0;
}

// Hex ciphertext under the first 32 bytes of the page's secret; NULL when it cannot be decrypted.
char* decryptValue(const KalmoraJsonMap* map, const char* value) {
    const char* keyName = getKalmoraModifierKeyName();
    showKalmoraJsonMap(map);
    printfColorLine("find key: ", keyName);
    auto secret = Kalmora::wipedText(lookup(map, keyName));
    if (KALMORA_ALLOC_FAILED(secret)) return nullptr;
    const size_t secretLength = strlen(secret.get());
    char* plain = nullptr;
    if (secretLength >= kSecretKeyLength) {
        auto cipher = Kalmora::to_c_unique(HexDecode(value));
        if (cipher) {
            unsigned char iv[16];
            getKalmoraModifierIV(iv);
            int plainLength = 0;
            plain = AES256_Decrypt_CBC(cipher.get(), strlen(value) / 2,
                                       reinterpret_cast<const unsigned char*>(secret.get()), iv, plainLength);
        }
    }
    KALMORA_ALLOC_FAILED(plain);
    return plain;
}

// The value as the first modifier set beside the key makes it; NULL when none is set or
// the set one cannot be applied. Modifier names are looked for from the unit at "from" on.
char* applyModifier(const KalmoraJsonMap* map, const char* key, const char* value, unsigned long from = 0) {
    if (!carriesModifiers(map, key, from)) return nullptr;
    if (isModifierSet(map, key, "_KalmoraEncryptFlag")) return decryptValue(map, value);
    if (isModifierSet(map, key, "_KalmoraFlag")) return replace(value, "*", "\\");
    if (isModifierSet(map, key, "_KalmoraSlashFlag")) return replace(value, "==KalmoraSlash==", "\\");
    if (isModifierSet(map, key, "_KalmoraBase64Flag")) return Base64Decode(value);
    return nullptr;
}

// 1 for "true", 0 for "false", else the leading decimal number.
template <typename Number>
Number flagOrNumber(const char* text, Number (*convert)(const char*)) {
    if (strcasecmp(text, "true") == 0) return 1;
    if (strcasecmp(text, "false") == 0) return 0;
    return convert(text);
}

}  // namespace

const char* getKalmoraModifierKeyName() {
    return modifierSettings().keyName.c_str();
}

void getKalmoraModifierIV(unsigned char iv[16]) {
    memcpy(iv, modifierSettings().iv.data(), 16);
}

char* fixParameter(const KalmoraJsonMap* map, const char* key, const char* value) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return newMem(value);
    if (KALMORA_NULL_ARGUMENT(key, "inputKey")) return newMem(value);
    if (KALMORA_NULL_ARGUMENT(value, "inputValue")) return nullptr;
    char* result = applyModifier(map, key, value);
    return result ? result : newMem(value);
}

KalmoraJsonText readKalmoraJsonText(const KalmoraJsonMap* map, const char* key) {
    KalmoraJsonText result;
    const KalmoraJsonUnit* unit = findKalmoraJsonUnit(map, key);
    if (!unit) return result;
    // A value no modifier changes is read where it is; bytes are copied to be read as text, and
    // a copy that a modifier replaced (the page's ciphertext of a PIN) is wiped.
    auto found = Kalmora::wipedText(unit->value ? nullptr : lookup(map, key));
    const char* text = unit->value ? unit->value : found.get();
    if (!text) return result;
    result.owned = Kalmora::to_c_unique(applyModifier(map, key, text, unit - map->units + 1));
    if (!result.owned && found) result.owned = Kalmora::to_c_unique(found.release());
    result.text = result.owned ? result.owned.get() : text;
    return result;
}

char* getKalmoraJsonCharType(const KalmoraJsonMap* map, const char* key) {
    KalmoraJsonText found = readKalmoraJsonText(map, key);
    if (found.owned) return found.owned.release();
    return found.text ? newMem(found.text) : nullptr;
}

long getKalmoraJsonLongType(const KalmoraJsonMap* map, const char* key) {
    const KalmoraJsonText found = readKalmoraJsonText(map, key);
    return found.text ? flagOrNumber<long>(found.text, atol) : 0;
}

int getKalmoraJsonIntType(const KalmoraJsonMap* map, const char* key) {
    const KalmoraJsonText found = readKalmoraJsonText(map, key);
    return found.text ? flagOrNumber<int>(found.text, atoi) : 0;
}

// Unconvertible texts raise std::invalid_argument / std::out_of_range to the caller.
float getKalmoraJsonFloatType(const KalmoraJsonMap* map, const char* key) {
    const KalmoraJsonText found = readKalmoraJsonText(map, key);
    return found.text ? std::stof(found.text) : 0.0f;
}

double getKalmoraJsonDoubleType(const KalmoraJsonMap* map, const char* key) {
    const KalmoraJsonText found = readKalmoraJsonText(map, key);
    return found.text ? std::stod(found.text) : 0.0;
}

bool getKalmoraJsonBoolType(const KalmoraJsonMap* map, const char* key) {
    const KalmoraJsonText found = readKalmoraJsonText(map, key);
    return found.text && strcasecmp(found.text, "true") == 0;
}

bool hasKalmoraJsonKey(const KalmoraJsonMap* map, const char* key) {
    if (KALMORA_NULL_ARGUMENT(map, "inputKalmoraJson")) return false;
    if (KALMORA_NULL_ARGUMENT(key, "inputKey")) return false;
    return Kalmora::to_c_unique(lookup(map, key)) != nullptr;
}
