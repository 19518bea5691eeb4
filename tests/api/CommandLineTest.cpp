/*
 * Checks the command-line answer against a table: each case's argv gets a null terminator and its
 * own count, standard output is captured around the call, and the return value and the printed
 * text must fit the expected answer. The table pins the rule: arguments from argv[0] on are
 * compared whole and case-sensitively, and the first version or help flag decides.
 */
#include "api/CommandLine.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using HushwaverCore::ProcessCommandLine;

namespace
{
enum class Answer
{
    None,
    Banner,
    Help,
};

struct Case
{
    const char* name;
    std::vector<const char*> argv;
    Answer answer;
};

// The last row passes argc 0 with an argv holding only the null terminator.
const Case Cases[] = {
    {"no arguments", {"hushwavercore"}, Answer::None},
    {"-v", {"hushwavercore", "-v"}, Answer::Banner},
    {"--version", {"hushwavercore", "--version"}, Answer::Banner},
    {"-version", {"hushwavercore", "-version"}, Answer::Banner},
    {"-h", {"hushwavercore", "-h"}, Answer::Help},
    {"--help", {"hushwavercore", "--help"}, Answer::Help},
    {"-help", {"hushwavercore", "-help"}, Answer::Help},
    {"a flag after others", {"hushwavercore", "serve", "--port", "-v"}, Answer::Banner},
    {"help first wins", {"hushwavercore", "--help", "-v"}, Answer::Help},
    {"version first wins", {"hushwavercore", "-v", "--help"}, Answer::Banner},
    {"argv[0] counts", {"-h"}, Answer::Help},
    {"argv[0] wins over later ones", {"-version", "-h"}, Answer::Banner},
    {"case matters: --Version", {"hushwavercore", "--Version"}, Answer::None},
    {"case matters: -V", {"hushwavercore", "-V"}, Answer::None},
    {"case matters: -H", {"hushwavercore", "-H"}, Answer::None},
    {"case matters: --HELP", {"hushwavercore", "--HELP"}, Answer::None},
    {"whole words only", {"hushwavercore", "-vv", "--version=1", "--help ", "x-h", "-"}, Answer::None},
    {"no arguments at all", {}, Answer::None},
};
} // namespace

TEST(CommandLine, FirstMatchingArgumentDecides)
{
    for (const auto& c : Cases)
    {
        std::vector<const char*> argv = c.argv;
        // argc is taken from the table row, not from this vector, so the null entry is never
        // counted.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        bool answered = ProcessCommandLine(static_cast<int>(c.argv.size()), argv.data());
        // Flushes C stdio so anything still buffered reaches the capture before it is read.
        std::fflush(stdout);
        std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(answered, c.answer != Answer::None) << c.name;
        switch (c.answer)
        {
        case Answer::None:
            EXPECT_EQ(output, "") << c.name;
            break;
        case Answer::Banner:
            EXPECT_EQ(output, "INF hushwavercore 2.0.12\n") << c.name;
            break;
        case Answer::Help:
            EXPECT_EQ(output.rfind("INF Help is under development.", 0), 0u) << c.name << ": " << output;
            // Help must carry no version banner, so a case that printed both would fail.
            EXPECT_EQ(output.find("hushwavercore 2.0.12"), std::string::npos) << c.name;
            break;
        }
    }
}
