// The host's large blocks: released blocks are kept for the next take of the same rounded size,
// within the block count and the byte limit, which the environment and the embedder set; output
// arrays made to fill take their memory from there.
#include "runtime/large_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/array.hpp"
#include "host/large_blocks.hpp"
#include "runtime/array.hpp"
#include "runtime/error.hpp"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Each test starts and ends with nothing kept, the default limit and no setting in the environment.
class LargeBlocks : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        unsetenv("BROVATIL_BLOCK_CACHE_MIB");
        kov::setBlockCacheLimit(-1);
        kov::emptyBlockCache();
    }
};

std::string hostErrorOf(std::size_t bytes) {
    try {
        kovGiveBackLargeBlock(kovTakeLargeBlock(bytes), bytes);
    } catch (const kov::HostError& error) {
        return error.what();
    }
    return "";
}

TEST_F(LargeBlocks, AReleasedBlockGoesToTheNextTakeOfItsRoundedSize) {
    void* first = kovTakeLargeBlock(5 * MiB);
    std::memset(first, 0x5a, 5 * MiB);
    kovGiveBackLargeBlock(first, 5 * MiB);
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(6 * MiB));  // rounded to 2 MiB

    // Another rounded size does not take it; a size that rounds alike does, contents as left.
    void* other = kovTakeLargeBlock(8 * MiB);
    EXPECT_NE(other, first);
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(6 * MiB));
    void* again = kovTakeLargeBlock(6 * MiB - 1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(static_cast<unsigned char*>(again)[5 * MiB - 1], 0x5a);
    EXPECT_EQ(kov::blockCacheBytes(), 0);
    kovGiveBackLargeBlock(again, 6 * MiB - 1);
    kovGiveBackLargeBlock(other, 8 * MiB);
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(14 * MiB));
    kov::emptyBlockCache();
    EXPECT_EQ(kov::blockCacheBytes(), 0);
}

// Giving back more than the bounds allow keeps the newest blocks that fit; lowering the limit
// frees at once; 0 keeps nothing.
TEST_F(LargeBlocks, KeptBlocksStayWithinTheCountAndTheLimit) {
    struct Case {
        const char* name;
        int64_t limitMiB;
        int32_t blocks;      // given back, 4 MiB each
        int64_t keptMiB;     // afterwards
    };
    const Case cases[] = {
        {"UnderBoth", 64, 3, 12},
        {"CountBound", 256, kov::keptBlockCount + 3, 4 * kov::keptBlockCount},
        {"ByteBound", 10, 5, 8},
        {"LimitBelowOneBlock", 3, 2, 0},
        {"Off", 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kov::setBlockCacheLimit(c.limitMiB * static_cast<int64_t>(MiB));
        std::vector<void*> taken;
        for (int32_t i = 0; i < c.blocks; ++i) taken.push_back(kovTakeLargeBlock(4 * MiB));
        for (void* block : taken) kovGiveBackLargeBlock(block, 4 * MiB);
        EXPECT_EQ(kov::blockCacheBytes(), c.keptMiB * static_cast<int64_t>(MiB));
        // The newest given back is the one kept first.
        if (c.keptMiB > 0) {
            void* newest = kovTakeLargeBlock(4 * MiB);
            EXPECT_EQ(newest, taken.back());
            kovGiveBackLargeBlock(newest, 4 * MiB);
        }
        kov::emptyBlockCache();
    }
    kov::setBlockCacheLimit(64 * static_cast<int64_t>(MiB));
    for (int i = 0; i < 3; ++i) {
        void* block = kovTakeLargeBlock(4 * MiB);
        kovGiveBackLargeBlock(kovTakeLargeBlock(8 * MiB), 8 * MiB);
        kovGiveBackLargeBlock(block, 4 * MiB);
    }
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(12 * MiB));
    kov::setBlockCacheLimit(5 * static_cast<int64_t>(MiB));
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(4 * MiB));
    kov::setBlockCacheLimit(0);
    EXPECT_EQ(kov::blockCacheBytes(), 0);
}

TEST_F(LargeBlocks, TheEnvironmentSetsTheLimitUnlessTheEmbedderHas) {
    setenv("BROVATIL_BLOCK_CACHE_MIB", "0", 1);
    kovGiveBackLargeBlock(kovTakeLargeBlock(4 * MiB), 4 * MiB);
    EXPECT_EQ(kov::blockCacheBytes(), 0);
    setenv("BROVATIL_BLOCK_CACHE_MIB", "6", 1);
    kovGiveBackLargeBlock(kovTakeLargeBlock(4 * MiB), 4 * MiB);
    kovGiveBackLargeBlock(kovTakeLargeBlock(8 * MiB), 8 * MiB);
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(4 * MiB));
    kov::setBlockCacheLimit(0);
    kovGiveBackLargeBlock(kovTakeLargeBlock(4 * MiB), 4 * MiB);
    EXPECT_EQ(kov::blockCacheBytes(), 0);

    kov::setBlockCacheLimit(-1);
    const std::string allowed = " is not a size; expected a whole number of MiB from 0 (no reuse) to 1048576.";
    for (const char* text : {"lots", "-1", "1048577", "12MiB", " 5"}) {
        SCOPED_TRACE(text);
        setenv("BROVATIL_BLOCK_CACHE_MIB", text, 1);
        EXPECT_EQ(hostErrorOf(4 * MiB), std::string("BROVATIL_BLOCK_CACHE_MIB=") + text + allowed);
    }
    EXPECT_EQ(kov::blockCacheBytes(), 0);
}

// Threads taking and giving back at once neither lose nor share a block: every block a thread
// holds is its own (it finds its own mark in it), and the bounds hold afterwards.
TEST_F(LargeBlocks, ThreadsShareTheKeptBlocksSafely) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            for (int round = 0; round < rounds; ++round) {
                const std::size_t bytes = (4 + 2 * static_cast<std::size_t>((t + round) % 3)) * MiB;
                auto* block = static_cast<unsigned char*>(kovTakeLargeBlock(bytes));
                block[0] = static_cast<unsigned char>(t);
                block[bytes - 1] = static_cast<unsigned char>(round);
                std::this_thread::yield();
                if (block[0] != t || block[bytes - 1] != static_cast<unsigned char>(round)) ++wrong[t];
                kovGiveBackLargeBlock(block, bytes);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
    EXPECT_LE(kov::blockCacheBytes(), kov::defaultBlockCacheMiB * static_cast<int64_t>(MiB));
    EXPECT_GT(kov::blockCacheBytes(), 0);
}

// An array made to fill has its shape and the checks of every creation call; a large one takes a
// kept block, so it shows whatever that block held until it is filled.
TEST_F(LargeBlocks, ArraysToFillTakeKeptBlocksUnzeroed) {
    const int32_t elements = 1 << 20;  // 8 MiB of doubles
    const int32_t dims[] = {elements / 4, 2, 2};
    {
        kov::Array first(kovCreateArrayToFill(3, dims, 1));
        EXPECT_EQ(kov::dimensions(first.get()), (std::vector<int32_t>{elements / 4, 2, 2}));
        EXPECT_TRUE(ulaHasImaginaryData(first.get()));
        EXPECT_EQ(ulaGetNumberOfElements(first.get()), elements);
        std::fill_n(ulaGetRealData(first.get()), elements, 1.5);
        std::fill_n(ulaGetImaginaryData(first.get()), elements, -2.5);
    }
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(16 * MiB));
    kov::Array second(kovCreateArrayToFill(3, dims, 0));
    EXPECT_EQ(ulaGetImaginaryData(second.get()), nullptr);
    const double last = ulaGetRealData(second.get())[elements - 1];
    EXPECT_TRUE(last == 1.5 || last == -2.5) << last;
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(8 * MiB));
    // Arrays the ula* calls make stay zeros, from the C library, never from the kept blocks.
    kov::Array zeros(ulaCreateNumericArray(3, dims, kovDoubleClassId, 0));
    EXPECT_EQ(ulaGetRealData(zeros.get())[elements - 1], 0.0);
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(8 * MiB));

    const int32_t negative[] = {2, -3};
    try {
        kovCreateArrayToFill(2, negative, 0);
        ADD_FAILURE() << "a negative dimension was accepted";
    } catch (const kov::HostError& error) {
        EXPECT_STREQ(error.what(), "Dimension 2 of the array is -3; dimensions must be 0 or more.");
    }
}

// An array made from data (an embedder's or the Python module's inputs) is written whole, so its
// storage is made to fill too: a large one takes a kept block and gives it back when released,
// instead of fresh zeroed pages from the C library on every call.
TEST_F(LargeBlocks, ArraysMadeFromDataTakeKeptBlocks) {
    const std::vector<double> real(std::size_t{1} << 20, 0.25), imag(real.size(), -0.5);
    const int32_t dims[] = {static_cast<int32_t>(real.size()), 1};
    { kov::Array first = kov::makeDoubleArray(dims, real, imag); }
    EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(16 * MiB));
    {
        kov::Array second = kov::makeDoubleArray(dims, real);
        EXPECT_EQ(kov::blockCacheBytes(), static_cast<int64_t>(8 * MiB));
        EXPECT_EQ(ulaGetRealData(second.get())[real.size() - 1], 0.25);
        EXPECT_EQ(ulaGetImaginaryData(second.get()), nullptr);
    }
    std::vector<std::complex<double>> values(real.size(), {1.0, -1.0});
    kov::Array complexArray = kov::makeComplexArray(dims, values);
    EXPECT_EQ(kov::blockCacheBytes(), 0);
    EXPECT_EQ(ulaGetImaginaryData(complexArray.get())[values.size() - 1], -1.0);
}

}  // namespace
