// table_server -d FILE as a process: the protocol over a file store, what a
// restart and a kill -9 keep, the file's faults, and the start's refusals.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dialogue_player.h"
#include "protocol_dialogues.h"
#include "server_fixture.h"
#include "temp_dir.h"

namespace {

using tablekit_test::Dialogue;
using tablekit_test::ServerProcess;
using tablekit_test::SharedDialogue;
using tablekit_test::TempDir;

const std::string SYNC_MODES[] = {"always", "second"};

// The name of a dialogue instance: the dialogue's, then the sync mode.
struct ModeDialogueName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
    }
};

class StoredDialogue : public testing::TestWithParam<std::tuple<Dialogue, std::string>> {};

TEST_P(StoredDialogue, RepliesAsInMemory) {
    TempDir dir;
    ServerProcess server({"-d", dir.file("tables.db"), "-s", std::get<1>(GetParam())});
    tablekit_test::play_dialogue(server, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, StoredDialogue,
                         testing::Combine(testing::ValuesIn(tablekit_test::protocol_dialogues()),
                                          testing::ValuesIn(SYNC_MODES)),
                         ModeDialogueName());

class StoredSharedDialogue
    : public testing::TestWithParam<std::tuple<SharedDialogue, std::string>> {};

TEST_P(StoredSharedDialogue, RepliesAsInMemory) {
    TempDir dir;
    ServerProcess server({"-d", dir.file("tables.db"), "-s", std::get<1>(GetParam())});
    tablekit_test::play_shared_dialogue(server, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, StoredSharedDialogue,
                         testing::Combine(testing::ValuesIn(tablekit_test::shared_dialogues()),
                                          testing::ValuesIn(SYNC_MODES)),
                         ModeDialogueName());

}  // namespace
