// Build listings, downloads and tokens through the real binary and a real HTTP
// server on the loopback interface, with the store in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "Background.h"
#include "Process.h"
#include "birdmake.h"

using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

constexpr const char* kSerial = "40F5849A";
constexpr const char* kToken = "eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";

std::vector<uint8_t> SampleImage(const std::string& build, const std::string& version, uint64_t seed,
                                 size_t size = 4096)
{
    birdmake::Image image;
    image.blocks.push_back(birdmake::LoaderBlock(0x10000000, birdmake::RandomData(256, seed + 100)));
    image.blocks.push_back(birdmake::FirmwareBlock(0, birdmake::RandomData(size, seed)));
    image.blocks.push_back(birdmake::InfoBlock(build, version, kSerial, "TS-Hub4"));
    return birdmake::MakeFile(image);
}

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything below a directory, path relative to it mapped to its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& prefix = "")
{
    std::map<std::string, std::string> files;
    DIR* dir = opendir((root + prefix).c_str());
    if (!dir)
        return files;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string relative = prefix + "/" + name;
        if (entry->d_type == DT_DIR) {
            auto inner = Snapshot(root, relative);
            files.insert(inner.begin(), inner.end());
        } else {
            files[relative] = ReadFile(root + relative);
        }
    }
    closedir(dir);
    return files;
}

int UnusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    close(fd);
    return port;
}

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = work_.path() + "/catalogue/devices/" + kSerial;
        RunProcess({"/bin/mkdir", "-p", device_ + "/builds", work_.path() + "/home"});
        AddBuild("1000", "2.11.3", 1);
        AddBuild("1017", "2.12.0", 2);
        WriteFile(device_ + "/latest", "1017\n");
        WriteFile(device_ + "/token", std::string(kToken) + "\n");
    }

    void AddBuild(const std::string& build, const std::string& version, uint64_t seed)
    {
        images_[build] = AsText(SampleImage(build, version, seed));
        WriteFile(device_ + "/builds/" + build + ".bird", images_[build]);
        WriteFile(device_ + "/builds/" + build + ".version", version + "\n");
    }

    void StartServer(const std::vector<std::string>& faults = {})
    {
        std::vector<std::string> argv = {UPDATE_SERVER_BIN, "--catalogue", work_.path() + "/catalogue", "--port", "0"};
        for (const auto& fault : faults) {
            argv.push_back("--fault");
            argv.push_back(fault);
        }
        server_ = std::make_unique<BackgroundProcess>(argv, work_.path() + "/server.log");
        int port = testsupport::PortFromLine(server_->ReadLine());
        ASSERT_GT(port, 0) << ReadFile(work_.path() + "/server.log");
        url_ = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    }

    ProcessResult Run(std::vector<std::string> args, bool onTerminal = false)
    {
        std::vector<std::string> argv = {UPDATER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-u", url_, "-i", store()});
        ProcessOptions options;
        options.env["HOME"] = work_.path() + "/home";
        options.env["UPDATER_HTTP_STALL_SECONDS"] = "2";
        options.stdoutOnTerminal = onTerminal;
        options.timeout = std::chrono::milliseconds(60000);
        return RunProcess(argv, options);
    }

    std::string store() const { return work_.path() + "/store"; }
    std::string deviceStore() const { return store() + "/updater/" + kSerial; }

    TempDir work_;
    std::string device_;
    std::string url_;
    std::map<std::string, std::string> images_;
    std::unique_ptr<BackgroundProcess> server_;
};

}  // namespace

TEST_F(ServerCommands, ListsServerBuildsNewestFirst)
{
    StartServer();
    ProcessResult r = Run({"-B", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Build List for device [40F5849A]:\n"), std::string::npos) << r.out;
    auto newer = r.out.find("1017           \t2.12.0         ");
    auto older = r.out.find("1000           \t2.11.3         ");
    ASSERT_NE(newer, std::string::npos) << r.out;
    ASSERT_NE(older, std::string::npos) << r.out;
    EXPECT_LT(newer, older);
    EXPECT_EQ(r.err, "");
}

TEST_F(ServerCommands, DownloadsLatestIntoANewDeviceDirectory)
{
    StartServer();
    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware for device with serial number 40F5849A\n"), std::string::npos);
    EXPECT_NE(r.out.find("No build specified\nUsing Latest build\n"), std::string::npos);
    EXPECT_NE(r.out.find("Retrieving build 1017\nValidating build 1017 with server\nBuild 1017 is valid\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(deviceStore() + "/1017.bird"), images_["1017"]);
    std::string settings = ReadFile(deviceStore() + "/.settings");
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1017.bird\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos);
    EXPECT_NE(settings.find("CREATED_TIME="), std::string::npos);
    // Not a terminal: no spinner frames and no line erasing.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(ServerCommands, LocalListShowsStoredBuildsWithTheirVersions)
{
    StartServer();
    ProcessResult before = Run({"-L", "-d", kSerial});
    EXPECT_EQ(before.exitCode, 0);
    EXPECT_NE(before.out.find("No builds found for device [40F5849A]\n"), std::string::npos) << before.out;

    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1000"}).exitCode, 0);
    ASSERT_EQ(Run({"-G", "-d", kSerial}).exitCode, 0);
    // A stored file that fails the quick check is listed with an empty version.
    WriteFile(deviceStore() + "/999.bird", "not a bird file");
    ProcessResult after = Run({"-L", "-d", kSerial});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_NE(after.out.find("1017           \t2.12.0         "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("1000           \t2.11.3         "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("999            \t               "), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find(".settings"), std::string::npos);
}

TEST_F(ServerCommands, UnlistedBuildIsRefusedUnlessOverridden)
{
    StartServer();
    ProcessResult refused = Run({"-G", "-d", kSerial, "-b", "1234"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("Retrieving firmware build 1234\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Validating build 1234 with server\n"), std::string::npos);
    EXPECT_NE(refused.err.find("No valid build 1234\n"), std::string::npos) << refused.err;

    // The override skips the check; this server has no such image, so the
    // download itself fails and nothing is stored.
    ProcessResult overridden = Run({"-G", "-d", kSerial, "-b", "1234", "-OVERRIDE"});
    EXPECT_NE(overridden.out.find("Override specified, skipping validation of build 1234\n"), std::string::npos);
    EXPECT_EQ(overridden.out.find("Validating build"), std::string::npos);
    EXPECT_EQ(overridden.exitCode, 1);
    EXPECT_FALSE(testsupport::PathExists(deviceStore() + "/1234.bird"));
}

TEST_F(ServerCommands, OverrideDownloadsAnOlderBuildWithoutTheListCheck)
{
    StartServer();
    ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "1000", "-OVERRIDE"}).exitCode, 0);
    EXPECT_EQ(ReadFile(deviceStore() + "/1000.bird"), images_["1000"]);
}

TEST_F(ServerCommands, TokenIsPrinted)
{
    StartServer();
    ProcessResult r = Run({"-J", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(kToken) + "\n"), std::string::npos) << r.out;
}

TEST_F(ServerCommands, UnknownDeviceReportsFailures)
{
    StartServer();
    ProcessResult builds = Run({"-B", "-d", "12345678"});
    EXPECT_EQ(builds.exitCode, 0);
    EXPECT_NE(builds.err.find("Failed to retrieve builds for 12345678\n"), std::string::npos) << builds.err;
    EXPECT_NE(builds.out.find("No builds found for device [12345678]\n"), std::string::npos);

    ProcessResult token = Run({"-J", "-d", "12345678"});
    EXPECT_NE(token.err.find("Failed to retrieve jwt for 12345678\n"), std::string::npos) << token.err;

    ProcessResult download = Run({"-G", "-d", "12345678"});
    EXPECT_EQ(download.exitCode, 1);
    EXPECT_NE(download.err.find("No build information for device\n"), std::string::npos) << download.err;
}

TEST_F(ServerCommands, ServerThatIsDownFailsEveryCommand)
{
    url_ = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    const std::string message = "Server request failed for " + url_ + "\n";
    for (const char* command : {"-B", "-J", "-G"}) {
        ProcessResult r = Run({command, "-d", kSerial});
        EXPECT_NE(r.err.find(message), std::string::npos) << command << ": " << r.err;
        if (std::string(command) == "-G") {
            EXPECT_EQ(r.exitCode, 1);
        }
    }
    EXPECT_FALSE(testsupport::PathExists(deviceStore()));
}

// A failed download must leave the store exactly as it was: an earlier image
// of the same build and the settings naming it survive.
class FailedDownloads : public ServerCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(FailedDownloads, LeaveTheStoreUntouched)
{
    StartServer();
    ASSERT_EQ(Run({"-G", "-d", kSerial}).exitCode, 0);
    auto before = Snapshot(store());
    server_->Stop();
    StartServer({GetParam(), "only=bird"});

    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 1) << GetParam() << "\n" << r.out << r.err;
    EXPECT_EQ(Snapshot(store()), before) << GetParam();
    EXPECT_FALSE(r.timedOut);
}

INSTANTIATE_TEST_SUITE_P(FaultModes, FailedDownloads,
                         ::testing::Values("status=503", "no-ok", "truncated-base64", "invalid-base64", "never-end",
                                           "empty"));

// Downloads of one build at the same moment (a script run twice, or another
// user's download whose reply was broken writing its file beside ours): each
// checks and stores its own copy, never one that another wrote.
TEST_F(ServerCommands, SimultaneousDownloadsOfOneBuildEachStoreTheirOwnCheckedCopy)
{
    StartServer();
    ASSERT_EQ(Run({"-G", "-d", kSerial}).exitCode, 0);
    const std::string rival = deviceStore() + "/.1017.bird.part";
    std::atomic<bool> stop{false};
    std::thread brokenDownload([&] {
        while (!stop) {
            WriteFile(rival + ".w", "not firmware");
            std::rename((rival + ".w").c_str(), rival.c_str());
        }
    });
    constexpr int kAtOnce = 3;
    std::vector<ProcessResult> results(kAtOnce);
    std::vector<std::thread> runs;
    for (int i = 0; i < kAtOnce; ++i)
        runs.emplace_back([&, i] { results[i] = Run({"-G", "-d", kSerial}); });
    for (auto& run : runs)
        run.join();
    stop = true;
    brokenDownload.join();
    std::remove(rival.c_str());
    for (const auto& r : results)
        EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(deviceStore() + "/1017.bird"), images_["1017"]);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : Snapshot(deviceStore()))
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"/.settings", "/1017.bird"})) << "leftovers";
}

// A disk that fills while the image streams in: the download fails saying
// so, and the earlier image of the build, the settings and the directory stay
// exactly as they were (no half file under any name).
TEST_F(ServerCommands, DiskFillingMidDownloadLeavesTheStoreUntouched)
{
    StartServer();
    ASSERT_EQ(Run({"-G", "-d", kSerial}).exitCode, 0);
    const auto before = Snapshot(store());
    WriteFile(device_ + "/builds/1017.bird", AsText(SampleImage("1017", "2.12.0", 3, 256 * 1024)));
    ProcessOptions options;
    options.env["HOME"] = work_.path() + "/home";
    // Files may grow to 64 KiB; a write beyond fails as on a full disk.
    ProcessResult r = RunProcess({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$@\"", "bash", UPDATER_BIN,
                                  "-G", "-d", kSerial, "-u", url_, "-i", store()},
                                 options);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to write file with"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(store()), before);
}

TEST_F(ServerCommands, ImageThatIsNotABirdFileIsRejected)
{
    WriteFile(device_ + "/builds/1017.bird", "plain text, not firmware");
    StartServer();
    ProcessResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Failed to retrieve a valid BIRD file\n"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::PathExists(deviceStore() + "/1017.bird"));
    EXPECT_EQ(ReadFile(deviceStore() + "/.settings").find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(ServerCommands, SpinnerIsDrawnOnlyOnATerminal)
{
    StartServer({"delay=400", "only=bird"});
    ProcessResult r = Run({"-G", "-d", kSerial}, true);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\r (Downloading) .      \r"), std::string::npos);
    EXPECT_NE(r.out.find("\r (Downloading) ..      \r"), std::string::npos);
}
