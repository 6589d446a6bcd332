// KvBlobWrapper frees what the crypto library allocated, exactly once, unless released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "KvBlobWrapper.h"

namespace {

// The counters are globals because the callbacks are plain functions with no argument for a
// context.
int allocations = 0;
int releases = 0;

void* countingAlloc(size_t size) {
    ++allocations;
    return std::calloc(1, size);
}
// Not counted: a block that grows is still one block to be freed.
void* countingRealloc(void* block, size_t size) {
    return std::realloc(block, size);
}
void countingFree(void* block) {
    // Freeing null releases nothing, so counting it would upset the balance.
    if (block != nullptr) ++releases;
    std::free(block);
}

class BlobWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KvCryptSetMemCallBack(countingAlloc, countingRealloc, countingFree);
        allocations = releases = 0;
    }
    void TearDown() override { KvCryptSetMemCallBack(nullptr, nullptr, nullptr); }
};

TEST_F(BlobWrapperTest, EmptyWrapperFreesNothing) {
    {
        KvBlobWrapper blob;
        EXPECT_EQ(blob.c_str(), nullptr);
        EXPECT_EQ(blob.length(), 0u);
    }
    EXPECT_EQ(releases, 0);
}

TEST_F(BlobWrapperTest, FilledByTheLibraryIsFreedOnce) {
    {
        KvBlobWrapper blob;
        // get() gives the address of the wrapper itself, so the library fills the blob in place.
        ASSERT_EQ(static_cast<void*>(blob.get()), static_cast<void*>(&blob));
        ASSERT_EQ(KvXCrypt_Encode(reinterpret_cast<const unsigned char*>("abc"), 3, blob.get(), nullptr), 0);
        ASSERT_NE(blob.c_str(), nullptr);
        // Only the first four characters are compared; the length may cover more.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.c_str()), blob.length()).substr(0, 4),
                  "YWJj");
        EXPECT_EQ(releases, 0);
    }
    // The library may also take working blocks, so the exact number is left open; what counts is
    // that each one is freed.
    EXPECT_GE(allocations, 1);
    EXPECT_EQ(releases, allocations);
}

TEST_F(BlobWrapperTest, FilledThroughArrowIsFreed) {
    {
        KvBlobWrapper blob;
        // The block must come from the library's allocator, since the wrapper gives it back there
        // and the counters see only that path.
        blob->data = static_cast<unsigned char*>(KvCryptMemAlloc(8));
        blob->length = 8;
        EXPECT_EQ(blob.length(), 8u);
    }
    EXPECT_EQ(releases, 1);
}

TEST_F(BlobWrapperTest, ReleaseHandsTheDataOver) {
    unsigned char* taken = nullptr;
    {
        KvBlobWrapper blob;
        blob->data = static_cast<unsigned char*>(KvCryptMemAlloc(4));
        blob->length = 4;
        // The pointer is cleared but the length stays 4. From here the caller must free the data
        // with KvCryptMemFree().
        taken = blob.release();
        EXPECT_EQ(blob.c_str(), nullptr);
        EXPECT_EQ(blob.length(), 4u);
    }
    EXPECT_EQ(releases, 0);
    KvCryptMemFree(taken);
    EXPECT_EQ(releases, 1);
}

}  // namespace
