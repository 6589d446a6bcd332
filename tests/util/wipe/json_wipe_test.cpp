// Request texts in freed memory: every block the map's code frees passes through a wrapper of
// free (the linker's --wrap, for the calls linked into this program), which looks for the page's secret
// in it before the block goes back to the allocator. The test's own calls are wrapped too.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Json.h"
#include "Secret.h"

extern "C" void __real_free(void* memory);

namespace {

constexpr const char* Secret = "S3cretPIN-7391";

bool watching = false;
int freedBlocks = 0;
int blocksWithSecret = 0;

}  // namespace

extern "C" void __wrap_free(void* memory) {
    if (watching && memory) {
        ++freedBlocks;
        if (memmem(memory, malloc_usable_size(memory), Secret, strlen(Secret))) ++blocksWithSecret;
    }
    __real_free(memory);
}

namespace {

struct Watch {
    Watch() {
        freedBlocks = blocksWithSecret = 0;
        watching = true;
    }
    ~Watch() { watching = false; }
};

// A block that still holds the secret when it is freed is counted, or a pass below would
// prove nothing.
TEST(JsonWipe, WrapperSeesAnUnwipedBlock) {
    Watch watch;
    free(strdup(Secret));
    EXPECT_EQ(freedBlocks, 1);
    EXPECT_EQ(blocksWithSecret, 1);
}

struct WipeCase {
    const char* name;
    const char* json;
};

class JsonWipeCase : public testing::TestWithParam<WipeCase> {};

// The parsed map and its text, a value replaced, a modifier's input, a byte value and a text
// that is no map: none of them leaves the secret behind.
TEST_P(JsonWipeCase, FreedBlocksHoldNoSecret) {
    Watch watch;
    const std::string text = GetParam().json;
    KalmoraJsonMap* map = takeKalmoraJsonMap(strdup(text.c_str()));
    if (map) {
        // A modifier turns the value into another text; the found one is freed then.
        Kalmora::wipedText(getKalmoraJsonCharType(map, "pin"));
        addKalmoraJsonMapUnit(map, "pin", "replaced");
        addKalmoraJsonMapUnit(map, "raw", reinterpret_cast<const unsigned char*>(Secret), strlen(Secret));
        addKalmoraJsonMapUnit(map, "raw", reinterpret_cast<const unsigned char*>("other"), 5);
        KalmoraJsonFinal(map);
    }
    EXPECT_GT(freedBlocks, 0);
    EXPECT_EQ(blocksWithSecret, 0) << "of " << freedBlocks << " freed blocks";
}

const WipeCase kWipeCases[] = {
    {"plain", "{\"FunctionName\":\"VerifyPin\",\"pin\":\"S3cretPIN-7391\"}"},
    {"slash_modifier", "{\"pin\":\"S3cretPIN-7391*\",\"pin_KalmoraFlag\":\"true\"}"},
    {"escaped", "{\"password\":\"S3cretPIN-7391\\\\n\"}"},
    {"not_a_map", "{\"pin\":\"S3cretPIN-7391\""},
};

INSTANTIATE_TEST_SUITE_P(Texts, JsonWipeCase, testing::ValuesIn(kWipeCases),
                         [](const testing::TestParamInfo<WipeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
