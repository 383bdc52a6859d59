// Further connections the server will not take: the run goes on with those
// it took, and says so.
#include "case_names.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A row: connections the policy asks for, lanes per connection and connections the fake server
// accepts; ByLabel names cases by label.
struct Limit {
    std::string label;
    int connections;  // asked for
    int lanes;        // per connection
    int serverTakes;
};

class ConnectionLimit : public EngineTest, public ::testing::WithParamInterface<Limit> {};

TEST_P(ConnectionLimit, TheRunGoesOnWithThoseTheServerTookAndSaysSo) {
    const Limit row = GetParam();
    policy.connections = row.connections;
    server.settings.lanes = row.lanes;
    server.settings.maxConnections = row.serverTakes;
    server.settings.abilities.exactTimes = true;
    std::map<std::string, std::string> tree;
    // Twelve files sized 100 to 111 give the connections work to share; tree holds the content
    // expected on the server.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        tree[name] = patterned(100 + static_cast<size_t>(i), static_cast<unsigned>(i));
        local.file(name, tree[name]);
    }

    const std::vector<FakeServer::Operation> operations = runFolderMode();

    EXPECT_EQ(server.filesBelow("/site"), tree);
    EXPECT_EQ(counts.failed, 0);
    const std::string took = std::to_string(row.serverTakes);
    EXPECT_TRUE(log.has("The FTP server took " + took + " of " + std::to_string(row.connections) +
                        " connections; going on with " + took + " (Too many connections: the server takes " + took +
                        ")"))
        << ::testing::PrintToString(log.texts());
    // Every connection tried once; work only on those the server took.
    EXPECT_EQ(only(operations, {"connect"}).size(), static_cast<size_t>(row.connections));
    // Gathers connections that did anything besides connect; at most serverTakes may appear, and
    // LE allows a taken connection to have had no work.
    std::set<int> working;
    for (const FakeServer::Operation& operation : operations)
        if (operation.name != "connect") working.insert(operation.connection);
    EXPECT_LE(working.size(), static_cast<size_t>(row.serverTakes));
}

// The third row checks the limit also holds with three lanes on each connection.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectionLimit,
                         ::testing::Values(Limit{"four asked, two taken", 4, 1, 2},
                                           Limit{"three asked, one taken", 3, 1, 1},
                                           Limit{"three with lanes, two taken", 3, 3, 2}),
                         ByLabel());

// When the server takes every connection asked for, no log line carries the going-on notice.
TEST_F(EngineTest, AllConnectionsTakenSayNothing) {
    policy.connections = 3;
    server.settings.maxConnections = 3;
    local.file("a.txt", "a");
    runFolderMode();
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("connections; going on with"), std::string::npos);
    EXPECT_EQ(server.filesBelow("/site").size(), 1u);
}

// With connect refused by the fake server, the run throws FakeRefusal and nothing is written below
// "/".
TEST_F(EngineTest, AFirstConnectionTheServerRefusesEndsTheRun) {
    server.inject("connect", "", FakeServer::Fault::refuse());
    local.file("a.txt", "a");
    EXPECT_THROW(runFolderMode(), FakeRefusal);
    EXPECT_TRUE(server.pathsBelow("/").empty());
}

}  // namespace
