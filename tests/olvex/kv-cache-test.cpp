// Cache cells: slot search, sequence removal and copy, clearing, and the
// decoder batch.

#include "model-fixtures.h"

#include "vorn-cpu.h"

using namespace olvex_test;

namespace {

class OlvexKvCache : public ::testing::Test {
protected:
    void SetUp() override {
        backend = vorn_backend_cpu_init();
        ASSERT_NE(backend, nullptr);
        ASSERT_TRUE(olvex_kv_cache_init(cache, backend, VORN_TYPE_F16, 4, 2, 8));
        batch = olvex_batch_init(8, 8);
    }
    void TearDown() override {
        olvex_batch_free(batch);
        olvex_kv_cache_free(cache);
        vorn_backend_free(backend);
    }

    // n tokens at positions p0..., each in the given sequences
    void fill(int n, int p0, std::vector<olvex_seq_id> seqs) {
        batch.n_tokens = n;
        for (int i = 0; i < n; ++i) {
            batch.pos[i] = p0 + i;
            batch.n_seq_id[i] = (int32_t) seqs.size();
            for (size_t j = 0; j < seqs.size(); ++j) batch.seq_id[i][j] = seqs[j];
        }
    }

    std::vector<olvex_pos> positions() const {
        std::vector<olvex_pos> p;
        for (const auto & c : cache.cells) p.push_back(c.pos);
        return p;
    }

    vorn_backend_t backend = nullptr;
    olvex_kv_cache cache;
    olvex_batch batch;
};

} // namespace

TEST_F(OlvexKvCache, InitSizesTensorsAndFreesCells) {
    EXPECT_EQ(cache.size, 8u);
    EXPECT_EQ(vorn_nelements(cache.k), 4 * 2 * 8);
    EXPECT_EQ(cache.ctx_buf.size(), 2 * vorn_tensor_overhead());
    EXPECT_EQ(positions(), std::vector<olvex_pos>(8, -1));
    EXPECT_EQ(olvex_kv_cache_cell_max(cache), 1);
}

TEST_F(OlvexKvCache, SlotsFillConsecutiveFreeCellsAndWrap) {
    fill(3, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(positions(), (std::vector<olvex_pos>{0, 1, 2, -1, -1, -1, -1, -1}));
    EXPECT_EQ(olvex_kv_cache_cell_max(cache), 3);

    // five decoders, one token each
    cache.head += 3;
    batch.n_tokens = 5;
    for (int i = 0; i < 5; ++i) {
        batch.pos[i] = 3;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = i;
    }
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    EXPECT_EQ(cache.head, 3u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cache.cells[3 + i].seq_id, std::set<olvex_seq_id>{i});
    }

    // full: nothing fits
    fill(1, 4, {0});
    EXPECT_FALSE(olvex_kv_cache_find_slot(cache, batch));

    // more tokens than cells
    batch.n_tokens = 9;
    EXPECT_FALSE(olvex_kv_cache_find_slot(cache, batch));
}

TEST_F(OlvexKvCache, SequenceRemovalAndCopy) {
    fill(4, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    olvex_kv_cache_seq_cp(cache, 0, 1, -1, -1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cache.cells[i].seq_id, (std::set<olvex_seq_id>{0, 1}));
    }

    // An id that no cell holds changes nothing, head included.
    cache.head = 5;
    olvex_kv_cache_seq_rm(cache, 7, 0, -1);
    EXPECT_EQ(cache.head, 5u);
    EXPECT_EQ(positions(), (std::vector<olvex_pos>{0, 1, 2, 3, -1, -1, -1, -1}));

    // Removing sequence 0 from position 2 on leaves sequence 1 there.
    olvex_kv_cache_seq_rm(cache, 0, 2, -1);
    EXPECT_EQ(cache.cells[2].seq_id, std::set<olvex_seq_id>{1});
    EXPECT_EQ(cache.head, 5u) << "no cell was freed";

    olvex_kv_cache_seq_rm(cache, 1, 2, -1);
    EXPECT_EQ(positions(), (std::vector<olvex_pos>{0, 1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(cache.head, 2u) << "head moves to the first freed cell";

    // Every sequence, all positions.
    olvex_kv_cache_seq_rm(cache, -1, -1, -1);
    EXPECT_EQ(positions(), std::vector<olvex_pos>(8, -1));
    EXPECT_EQ(cache.head, 0u);
}

// Position ranges are half open, [p0, p1): the cell at p1 stays as it was,
// for removal and for copy alike.
TEST_F(OlvexKvCache, PositionRangesLeaveTheirEndAlone) {
    fill(6, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    olvex_kv_cache_seq_cp(cache, 0, 1, 1, 3);
    for (int i = 0; i < 6; ++i) {
        const bool copied = i >= 1 && i < 3;
        EXPECT_EQ(cache.cells[i].seq_id, copied ? (std::set<olvex_seq_id>{0, 1}) : std::set<olvex_seq_id>{0})
            << "cell " << i;
    }
    olvex_kv_cache_seq_rm(cache, 0, 3, 5);
    EXPECT_EQ(positions(), (std::vector<olvex_pos>{0, 1, 2, -1, -1, 5, -1, -1}));
    EXPECT_EQ(cache.head, 0u) << "the search never starts past a free cell, and none was before 0";
}

// The slot search takes the first run of free cells long enough, searching
// from the head: a cell it skips because an occupied one came first would
// spread the cache over cells it does not need.
TEST_F(OlvexKvCache, SlotsTakeTheFirstFreeRunFromTheHead) {
    fill(8, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    olvex_kv_cache_seq_rm(cache, 0, 1, 2);  // cell 1
    olvex_kv_cache_seq_rm(cache, 0, 3, 5);  // cells 3 and 4
    olvex_kv_cache_seq_rm(cache, 0, 6, 7);  // cell 6
    EXPECT_EQ(positions(), (std::vector<olvex_pos>{0, -1, 2, -1, -1, 5, -1, 7}));

    const struct {
        uint32_t head;   // where the search starts
        int n_tokens;
        uint32_t slot;   // the first cell it must take
    } cases[] = {
        {0, 1, 1}, {0, 2, 3}, {2, 1, 3}, {2, 2, 3}, {5, 1, 6}, {5, 2, 3}, {7, 1, 1},
    };
    for (const auto & c : cases) {
        const std::vector<olvex_pos> before = positions();
        cache.head = c.head;
        fill(c.n_tokens, 100, {3});
        ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch)) << "head " << c.head << ", " << c.n_tokens << " tokens";
        EXPECT_EQ(cache.head, c.slot) << "head " << c.head << ", " << c.n_tokens << " tokens";
        olvex_kv_cache_seq_rm(cache, 3, -1, -1);
        EXPECT_EQ(positions(), before);
    }
}

// Steps of three sequences undone one sequence at a time, as a beam's step
// is, and taken again: each step lands in the cells the last one freed, so
// the cells attended to stay those the sequences hold.
TEST_F(OlvexKvCache, StepsUndoneSequenceBySequenceReuseTheirCells) {
    fill(2, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    olvex_kv_cache_seq_cp(cache, 0, 1, -1, -1);
    olvex_kv_cache_seq_cp(cache, 0, 2, -1, -1);
    for (int step = 0; step < 4; ++step) {
        for (olvex_seq_id s = 0; s < 3; ++s) olvex_kv_cache_seq_rm(cache, s, 2, -1);
        batch.n_tokens = 3;
        for (int i = 0; i < 3; ++i) {
            batch.pos[i] = 2;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = i;
        }
        ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
        EXPECT_EQ(cache.head, 2u) << "step " << step << ": the slot starts at the first free cell";
        EXPECT_EQ(olvex_kv_cache_cell_max(cache), 5) << "step " << step;
    }
}

TEST_F(OlvexKvCache, ClearFreesCellsAndZeroesTheBuffer) {
    fill(2, 0, {0});
    ASSERT_TRUE(olvex_kv_cache_find_slot(cache, batch));
    std::vector<uint16_t> ones(vorn_nelements(cache.k), 0x3c00);
    vorn_backend_tensor_set(cache.k, ones.data(), 0, vorn_nbytes(cache.k));
    cache.head = 3;
    olvex_kv_cache_clear(cache);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(positions(), std::vector<olvex_pos>(8, -1));
    std::vector<uint16_t> k(ones.size(), 1);
    vorn_backend_tensor_get(cache.k, k.data(), 0, vorn_nbytes(cache.k));
    EXPECT_EQ(k, std::vector<uint16_t>(ones.size(), 0));
}

TEST_F(OlvexKvCache, ReinitReplacesTheBufferWithoutLeaking) {
    vorn_backend_buffer_t old = cache.buffer;
    ASSERT_TRUE(olvex_kv_cache_init(cache, backend, VORN_TYPE_F16, 4, 2, 16));
    EXPECT_NE(cache.buffer, nullptr);
    EXPECT_EQ(cache.size, 16u);
    EXPECT_EQ(vorn_nelements(cache.v), 4 * 2 * 16);
    (void) old;
}

TEST(OlvexBatch, PromptBatchMarksOnlyTheLastTokenForLogits) {
    olvex_batch batch = olvex_batch_init(4, 8);
    const olvex_token tokens[] = {7, 8, 9};
    olvex_batch_prep_legacy(batch, tokens, 3, 5, 0);
    EXPECT_EQ(batch.n_tokens, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(batch.token[i], tokens[i]);
        EXPECT_EQ(batch.pos[i], 5 + i);
        EXPECT_EQ(batch.n_seq_id[i], 1);
        EXPECT_EQ(batch.seq_id[i][0], 0);
        EXPECT_EQ(batch.logits[i], i == 2 ? 1 : 0);
    }
    EXPECT_EQ(batch.seq_id[4], nullptr);
    olvex_batch_free(batch);
    olvex_batch_free(batch); // a freed batch is empty and frees again harmlessly
}
