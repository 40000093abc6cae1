// What a run's log and exit say about its input: the result line (whose paths
// may hold line feeds), the error line, a log cut short or empty.
#include <string>

#include <gtest/gtest.h>

#include "log_reading.hpp"

namespace {

const std::string BANNER = "KORVANDEL 1.00 (01)\nCopyright\n";
const std::string RESULT = "R\xE9sultat KORVANDEL  ";

kb::RunEnd exited(std::int32_t status) {
    kb::RunEnd end;
    end.exited = true;
    end.status = status;
    return end;
}

TEST(BatchLogReading, AResultLineRunsToTheEndOfTheLog) {
    std::string log = BANNER + RESULT + "in/a\nb.rec -> out/a\n = b.dat = 0 \r\n";
    kb::LogReading reading = kb::read_log_text(log);
    EXPECT_TRUE(reading.has_result);
    EXPECT_EQ(reading.result_status, "0");
    EXPECT_EQ(reading.result_line, RESULT + "in/a\nb.rec -> out/a\n = b.dat = 0");
    EXPECT_EQ(reading.error_line, "");
    kb::RunVerdict verdict = kb::classify_run(exited(0), log, false);
    EXPECT_EQ(verdict.state, kb::CONVERTED);
}

TEST(BatchLogReading, TheErrorLineIsTheFirstAfterTheBanner) {
    std::string log = BANNER + "Erreur de syntaxe  \r\nautre\n" + RESULT + "x = -3\n";
    kb::LogReading reading = kb::read_log_text(log);
    EXPECT_EQ(reading.error_line, "Erreur de syntaxe");
    EXPECT_EQ(reading.result_status, "-3");
    kb::RunVerdict verdict = kb::classify_run(exited(-3), log, false);
    EXPECT_EQ(verdict.state, kb::FAILED);
    EXPECT_TRUE(verdict.has_status);
    EXPECT_EQ(verdict.status, -3);
    EXPECT_EQ(verdict.detail, kb::console_text("Erreur de syntaxe"));
    // A result line in the banner's place is no result line.
    EXPECT_FALSE(kb::read_log_text(RESULT + "x = 0\n").has_result);
}

TEST(BatchLogReading, ALogWithoutItsResultLineIsNoConversion) {
    struct Case {
        std::string log;
        std::int32_t status;
        std::string detail;
    };
    const Case cases[] = {
        {BANNER, 0, "log incomplete: (log without result line)"},
        {BANNER + "Erreur\n", 0, "log incomplete: Erreur"},
        {BANNER + RESULT + "x.rec = 0", 0, "log incomplete: " + RESULT + "x.rec = 0"},  // cut before its line feed
        {"", 0, "log incomplete: (empty log)"},
        {"", -5, "(empty log)"},
        {BANNER + RESULT + "x.rec = 0\n", 1, kb::console_text(RESULT + "x.rec = 0")},
    };
    for (const Case& c : cases) {
        kb::RunVerdict verdict = kb::classify_run(exited(c.status), c.log, false);
        EXPECT_EQ(verdict.state, kb::FAILED) << c.log;
        EXPECT_TRUE(verdict.has_status);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.detail, c.detail) << c.log;
    }
}

TEST(BatchLogReading, ARunEndedBySignal) {
    kb::RunEnd end;
    end.signal = 9;
    kb::RunVerdict stopped = kb::classify_run(end, "", true);
    EXPECT_EQ(stopped.state, kb::INTERRUPTED);
    EXPECT_EQ(stopped.detail, "stopped");
    EXPECT_FALSE(stopped.has_status);
    kb::RunVerdict killed = kb::classify_run(end, BANNER + RESULT + "x = 0\n", false);
    EXPECT_EQ(killed.state, kb::FAILED);
    EXPECT_EQ(killed.detail, "korvandel ended by signal 9");
    EXPECT_FALSE(killed.has_status);
}

// While the batch stops, a run that exits without its result line (a Ctrl-C
// that reached korvandel too, on Windows an exit status of 0) was stopped,
// not failed; a run that finished its result line keeps its outcome.
TEST(BatchLogReading, ARunCutShortWhileStoppingIsStopped) {
    const std::string cut[] = {"", BANNER, BANNER + "Erreur\n", BANNER + RESULT + "x.rec = 0"};
    for (const std::string& log : cut) {
        for (std::int32_t status : {0, 1, -5, -1073741510}) {
            kb::RunVerdict verdict = kb::classify_run(exited(status), log, true);
            EXPECT_EQ(verdict.state, kb::INTERRUPTED) << status << " " << log;
            EXPECT_EQ(verdict.detail, "stopped");
            EXPECT_FALSE(verdict.has_status);
        }
    }
    EXPECT_EQ(kb::classify_run(exited(0), BANNER + RESULT + "x.rec = 0\n", true).state, kb::CONVERTED);
    kb::RunVerdict failed = kb::classify_run(exited(-3), BANNER + "Erreur\n" + RESULT + "x.rec = -3\n", true);
    EXPECT_EQ(failed.state, kb::FAILED);
    EXPECT_EQ(failed.status, -3);
    EXPECT_EQ(failed.detail, kb::console_text("Erreur"));
}

}  // namespace
