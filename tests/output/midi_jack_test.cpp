// SPDX-License-Identifier: GPL-3.0-or-later
// The MIDI port against a real JACK server (the dummy backend: no sound hardware), read
// by a JACK client connected to "Tonavirk:Tonavirk".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "output/midi_out.h"
#include "output/router.h"
#include "support/jack_midi.h"
#include "support/planted_socket.h"
#include "support/spawned_server.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

using testing::JackMidiReceiver;
using testing::JackServer;
using Bytes = std::vector<std::array<std::uint8_t, 3>>;

// Each test gets its own JACK server and a receiving client, and TearDown removes them client
// first.
class MidiJackTest : public ::testing::Test {
protected:
    // StoppingEndsTheSoundingNotes calls SetUp again for each case, so SetUp first drops the
    // previous pair. Each case then has a fresh server and receiver, and the second case sees none
    // of the first one's messages.
    void SetUp() override {
        receiver.reset();  // a client goes before its server
        server.reset();
        ASSERT_TRUE(testing::haveProgram("jackd")) << "jackd is missing: scripts/install-deps.sh test installs jackd2";
        server = std::make_unique<JackServer>();
        ASSERT_TRUE(server->running()) << "jackd -n " << server->name() << " -d dummy did not start";
        receiver = std::make_unique<JackMidiReceiver>();
        ASSERT_TRUE(receiver->open()) << "jack_client_open: status " << receiver->status();
    }

    // A router whose MIDI port opens on this test's server the way the app opens it.
    std::unique_ptr<Router> router() {
        // The opener forces JACK, so the port lands on this test's server even where the default
        // choice would be ALSA. No OSC targets are given.
        return std::make_unique<Router>(std::vector<OscTarget>{}, OscOut::Warn{},
                                        [] { return MidiOut::openVirtualPort("Tonavirk", MidiApi::jack); });
    }

    void TearDown() override {
        receiver.reset();
        server.reset();
    }

    std::unique_ptr<JackServer> server;
    std::unique_ptr<JackMidiReceiver> receiver;
};

// With no sequencer, availableApi picks JACK because the fixture's server runs.
// midiControlChange(4, 22, 1) arrives as 0xB3, 22, 127: the status is 0xB0 plus channel 4 minus 1,
// and value 1 is scaled to 127.
TEST_F(MidiJackTest, TheAppsPortChoosesTheRunningServerWithoutASequencer) {
    if (MidiOut::availableApi() == MidiApi::alsa) GTEST_SKIP() << "this computer has an ALSA sequencer: it wins";
    EXPECT_EQ(MidiOut::availableApi(), MidiApi::jack);
    auto opened = MidiOut::openVirtualPort("Tonavirk");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
    (*opened)->send(midiControlChange(4, 22, 1));
    ASSERT_TRUE(receiver->waitFor(1));
    EXPECT_EQ(receiver->messages(), (Bytes{{0xB3, 22, 127}}));
}

// cc 21 sends 0.5 as 64. With fine, the 14-bit value 8192 goes out as 64 on cc 1 and 0 on cc 33.
// The lid spans 110 to 880 Hz, three octaves or 36 semitones: 0 gives note 45, and 5/9 gives 20
// semitones up, F at 65, which D major moves to E at 64.
TEST_F(MidiJackTest, ControlChangesAndNotesArriveAndEndWithTheirRoutes) {
    auto r = router();
    ASSERT_EQ(r->setRoutes(R"([
        {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "cc": 21}},
        {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "cc": 1, "fine": true}},
        {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1,
            "note": {"out": [110, 880], "scale": "major", "root": "D", "velocity": 90}}}])")
                  .error_or(""),
              "");
    ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
    r->apply("mac.cpu", 0.5);
    r->apply("mac.lid", 0);
    r->apply("mac.lid", 5.0 / 9);
    // Waiting for the six messages first keeps them ahead of what removing the routes sends.
    ASSERT_TRUE(receiver->waitFor(6));
    ASSERT_EQ(r->setRoutes("[]").error_or(""), "");
    // Removing the routes ends note 64 and sends all notes off, controller 123, on channel 1 only;
    // the channel with just CC routes gets none.
    ASSERT_TRUE(receiver->waitFor(8));
    EXPECT_EQ(receiver->messages(), (Bytes{
                                        {0xB1, 21, 64},
                                        {0xB1, 1, 64},
                                        {0xB1, 33, 0},
                                        {0x90, 45, 90},  // A2
                                        {0x80, 45, 0},
                                        {0x90, 64, 90},  // E3: F is not in D major
                                        {0x80, 64, 0},   // the routes went
                                        {0xB0, 123, 0},
                                    }));
}

// Lid at 1 is 880 Hz, note 81 on channel 1, and pitch at 0 is 110 Hz, note 45 on channel 5, both
// at velocity 100. Either way of ending sends a note off for each note, then all notes off on both
// channels: six messages.
TEST_F(MidiJackTest, StoppingEndsTheSoundingNotes) {
    const std::string routes = R"([
        {"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880]}}},
        {"channel": "mac.pitch", "in": [0, 1], "midi": {"channel": 5, "note": {"out": [110, 880]}}}])";
    const struct {
        const char* what;
        std::function<void(std::unique_ptr<Router>&)> end;
    } cases[] = {
        {"the app stops", [](std::unique_ptr<Router>& r) { r->stop(); }},
        {"the router goes", [](std::unique_ptr<Router>& r) { r.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto r = router();
        ASSERT_EQ(r->setRoutes(routes).error_or(""), "");
        ASSERT_TRUE(receiver->connectFrom("Tonavirk:Tonavirk"));
        r->apply("mac.lid", 1);
        r->apply("mac.pitch", 0);
        ASSERT_TRUE(receiver->waitFor(2));
        c.end(r);
        ASSERT_TRUE(receiver->waitFor(6));
        EXPECT_EQ(
            receiver->messages(),
            (Bytes{{0x90, 81, 100}, {0x94, 45, 100}, {0x80, 81, 0}, {0x84, 45, 0}, {0xB0, 123, 0}, {0xB4, 123, 0}}));
    }
}

// A server name unique to this process that no server uses, so JACK finds none. Without a
// sequencer the message names both missing routes, and forcing JACK names only its own.
TEST(MidiApiTest, WithoutASequencerOrAServerThePortSaysSo) {
    if (MidiOut::availableApi() == MidiApi::alsa) GTEST_SKIP() << "this computer has an ALSA sequencer";
    setenv("JACK_DEFAULT_SERVER", ("tonavirk-none-" + std::to_string(getpid())).c_str(), 1);
    auto opened = MidiOut::openVirtualPort("Tonavirk");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and no JACK server running");
    EXPECT_EQ(MidiOut::openVirtualPort("Tonavirk", MidiApi::jack).error_or(""),
              "MIDI out is not available: no JACK server running");
}

// Another user's listening socket where the user's JACK server would have its own (/dev/shm
// is everyone's): the app never connects to it, and the page is answered at once.
TEST(MidiApiTest, AJackSocketOfAnotherUserIsNeverConnectedTo) {
    // Only root can create a socket owned by uid 65534.
    if (::geteuid() != 0) GTEST_SKIP() << "planting a socket of another user needs root";
    const std::string server = "tonavirk-planted-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    const std::string uid = std::to_string(::getuid());
    const std::string path = "/dev/shm/jack_" + server + "_" + uid + "_0";
    // Held in an optional so the socket can be closed before the page thread is joined.
    std::optional<testing::PlantedSocket> planted(std::in_place, path, 65534);
    ASSERT_TRUE(planted->ok());
    Router router({}, {});
    std::promise<std::optional<std::string>> answer;
    auto answered = answer.get_future();
    // The promise carries the refusal text, or nullopt when the routes were taken.
    std::thread page([&] {
        auto set = router.setRoutes(R"([{"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 1, "cc": 20}}])");
        answer.set_value(set ? std::nullopt : std::optional<std::string>(set.error()));
    });
    // Bounded only so that a hang fails the test (it held the window for minutes).
    const bool came = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Read before the socket closes, since the count belongs to the planted socket.
    const auto reached = planted->clients();
    planted.reset();  // what kept the app waiting ends with the socket
    page.join();
    unsetenv("JACK_DEFAULT_SERVER");
    EXPECT_TRUE(came) << "the routes were not answered";
    EXPECT_EQ(reached, 0u) << "the app connected to another user's socket";
    const auto refusal = answered.get();
    // The checks above hold either way; only the refusal text needs there to be no sequencer. So
    // the skip comes after those checks and after cleanup.
    if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this computer has an ALSA sequencer: it wins";
    ASSERT_TRUE(refusal);
    // The refusal names the path, its owner and the user's uid.
    EXPECT_EQ(*refusal, "MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and the JACK server's socket " +
                            path + " is not this user's (owned by uid 65534, not " + uid + "): not connected to it");
}

// A server of the user's own that takes connections and never answers: the page is told so
// after the deadline, and while that client still waits no other is started.
TEST(MidiApiTest, AServerThatNeverAnswersCountsAsAbsent) {
    const std::string server = "tonavirk-silent-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    const std::string path = "/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0";
    std::optional<testing::PlantedSocket> silent(std::in_place, path, ::getuid());
    ASSERT_TRUE(silent->ok());
    const std::string lead = "MIDI out is not available: no ALSA sequencer (/dev/snd/seq) and ";
    // Each bounded only so that a hang fails the test.
    auto open = [] {
        auto answer = std::async(std::launch::async, [] { return MidiOut::openVirtualPort("Tonavirk"); });
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::string("no answer");
        auto opened = answer.get();
        return opened ? std::string("opened") : opened.error();
    };
    if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this computer has an ALSA sequencer: it wins";
    // The first request waits out the 3 s deadline, and the socket did see a client.
    EXPECT_EQ(open(), lead + "the JACK server \"" + server + "\" did not answer within 3 s");
    EXPECT_GT(silent->clients(), 0u);
    EXPECT_EQ(open(), lead + "an earlier request to JACK has not been answered yet");
    silent.reset();  // the waiting client's read fails and its thread ends
    // With the socket gone, the server is simply absent.
    EXPECT_EQ(open(), lead + "no JACK server running");
    unsetenv("JACK_DEFAULT_SERVER");
}

// What `command` prints, run through the shell with the environment of this process.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// PipeWire running for the user and no jackd: the port opens on PipeWire's JACK through
// PipeWire's own libjack (jackd2's, which the app links, cannot reach it), and a JACK client
// run under pw-jack reads what it sends.
TEST(MidiPipewireTest, WithoutJackdThePortOpensOnPipewiresJack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "PipeWire's JACK library is not loaded in sanitizer builds";
#endif
    // A missing tool fails the test rather than skipping it.
    for (const char* program : {"pipewire", "pw-jack", "jack_midi_dump", "jack_connect", "stdbuf"})
        ASSERT_TRUE(testing::haveProgram(program))
            << program << " is missing: scripts/install-deps.sh test installs it";
    if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this computer has an ALSA sequencer: it wins";
    // A private runtime folder with mode 0700 is given to pipewire through XDG_RUNTIME_DIR. The
    // two PIPEWIRE variables are unset so they cannot point elsewhere, and JACK_DEFAULT_SERVER
    // names no running jackd.
    testing::TempFolder runtime("tonavirk-pipewire");
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    setenv("JACK_DEFAULT_SERVER", ("tonavirk-none-" + std::to_string(getpid())).c_str(), 1);
    // The child asks for SIGKILL when the test process dies, sends its output to /dev/null, and
    // exits with 127 if pipewire cannot be run.
    const pid_t pipewire = fork();
    if (pipewire == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("pipewire", "pipewire", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pipewire, 0);
    const std::string socket = (runtime.path() / "pipewire-0").string();
    // Stops and reaps pipewire; it is called on each way out once pipewire has been started.
    auto end = [&] {
        ::kill(pipewire, SIGTERM);
        ::waitpid(pipewire, nullptr, 0);
    };
    // eventually polls until pipewire's socket appears in the runtime folder.
    if (!testing::eventually([&] { return ::access(socket.c_str(), F_OK) == 0; })) {
        end();
        FAIL() << "pipewire did not start";
    }
    auto opened = MidiOut::openVirtualPort("Tonavirk");
    if (!opened) {
        end();
        FAIL() << opened.error();
    }
    auto out = *std::move(opened);
    EXPECT_NE(output("pw-jack jack_lsp").find("Tonavirk:Tonavirk"), std::string::npos) << output("pw-jack jack_lsp");
    // A JACK client of PipeWire's prints what reaches it.
    const std::string dumped = (runtime.path() / "dump").string();
    // stdbuf -oL line-buffers jack_midi_dump's output, so each message reaches the file as soon as
    // it is printed.
    const pid_t dump = fork();
    if (dump == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int file = open(dumped.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        dup2(file, 2);
        execlp("pw-jack", "pw-jack", "stdbuf", "-oL", "jack_midi_dump", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(dump, 0);
    // Retried until jack_midi_dump's midi-monitor client has its input port.
    const bool linked = testing::eventually(
        [&] { return std::system("pw-jack jack_connect Tonavirk:Tonavirk midi-monitor:input >/dev/null 2>&1") == 0; });
    bool heard = false;
    if (linked) {
        // Each attempt sends again, since messages sent before the link are lost. "b2 15 7f" is
        // 0xB2, 21, 127 in the dump's hex, which is what midiControlChange(3, 21, 1) gives.
        heard = testing::eventually([&] {
            out->send(midiControlChange(3, 21, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(dumped);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find("b2 15 7f") != std::string::npos) return true;
            }
            return false;
        });
    }
    // The port closes before the dump client and pipewire stop. The expectations come after
    // cleanup, so no child is left running.
    out.reset();
    ::kill(dump, SIGTERM);
    ::waitpid(dump, nullptr, 0);
    end();
    EXPECT_TRUE(linked) << output("pw-jack jack_lsp");
    EXPECT_TRUE(heard) << "jack_midi_dump printed nothing of it";
}

}  // namespace
}  // namespace tonavirk
