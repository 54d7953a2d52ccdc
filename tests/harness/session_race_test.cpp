// A sign-out and a pairing sent together to a harness process: whichever the back end finishes
// last, the session it answers is the one in its file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_server/fake_server.hpp"
#include "harness/harness_process.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

using Json = nlohmann::json;

// The device id in the session file, or null when there is no file.
Json device_in_file(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return nullptr;
    return Json::parse(read_text(file))["device_id"];
}

TEST(SessionHarness, SignOutAndPairingSentTogetherLeaveMemoryAndFileInAgreement) {
    fake_server::FakeServer server;
    ASSERT_TRUE(server.start());
    TempDir dir;
    const auto data_dir = dir.path() / "data";
    HarnessProcess harness(data_dir, dir.path() / "user");
    const Json set_url = {
        {"id", "url"}, {"cmd", "set_base_url"}, {"args", {{"url", server.base_url()}}}};
    ASSERT_TRUE(Json::parse(harness.call(set_url.dump()))["ok"]);

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string code = server.service().add_pairing_code(std::nullopt);
        const Json pair = {
            {"id", "pair"}, {"cmd", "pair_device"}, {"args", {{"code", code}, {"label", "pc"}}}};
        const Json sign_out = {{"id", "out"}, {"cmd", "sign_out"}, {"args", Json::object()}};
        // Each round the sign-out follows a little later, to meet the pairing at another point.
        harness.send(pair.dump());
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        harness.send(sign_out.dump());
        for (int answers = 0; answers < 2; ++answers) {
            const auto line = harness.read_line();
            ASSERT_TRUE(line);
            EXPECT_TRUE(Json::parse(*line)["ok"]) << *line;
        }

        const Json current =
            Json::parse(harness.call(R"({"id":"now","cmd":"current_session","args":{}})"))["value"];
        EXPECT_EQ(current.is_null() ? Json(nullptr) : current["device_id"],
                  device_in_file(data_dir / "session.json"));
    }
}

}  // namespace
}  // namespace vorn
