// The report's walk, description protocol, identifier lines and exit status,
// against the scripted platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"
#include "tests/capture.h"
#include "tests/scripted_platform.h"

namespace {

// Resetting first also clears the trace and the block count, so afterwards both describe this run
// alone. The script is taken by value, which leaves the test's own copy intact for a second run.
Outcome run(Script next) {
    scripted_reset(std::move(next));
    return capture_report();
}

// Both optionals end up engaged, even for an empty string. A test that wants a read to fail for
// lack of a value must reset the field itself.
ScriptedElement element(std::string description, std::string instance_id) {
    ScriptedElement e;
    e.description = std::move(description);
    e.instance_id = std::move(instance_id);
    return e;
}

// The 6 is DIGCF_PRESENT (2) together with DIGCF_ALLCLASSES (4).
const std::string opened = "open any-class USB no-window 6";
// The structure holds a pointer-sized member, so its size differs between 32-bit and 64-bit builds
// and is computed here rather than written out.
std::string enumerated(int index) {
    return "enum " + std::to_string(index) + " cbSize " + std::to_string(sizeof(SP_DEVINFO_DATA));
}

TEST(Report, EmptySetWritesNothingReleasesTheSetAndSucceeds) {
    const Outcome r = run({});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 0);
    // The walk learns that a set is empty only by asking for element 0, hence one enumeration
    // before the release.
    EXPECT_EQ(trace, (std::vector<std::string>{opened, enumerated(0), "destroy set"}));
}

TEST(Report, SetThatCannotBeOpenedWritesNothingAndFails) {
    Script s;
    s.open_fails = true;
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, 1);
    // No release may follow a failed open, since there is no set to give back.
    EXPECT_EQ(trace, std::vector<std::string>{opened});
}

TEST(Report, ThreeElementsGiveSixLinesInWalkOrder) {
    Script s;
    s.elements = {element("Root Hub", "USB\\VID_1D6B&PID_0002\\0000:00:14.0"),
                  element("USB Receiver", "USB\\VID_046D&PID_C52B\\5&0&0&1"),
                  element("Flash Disk", "USB\\VID_0781&PID_5567\\4C530001")};
    const Outcome r = run(s);
    EXPECT_EQ(r.output,
              "Device: Root Hub\nVID:1D6B PID: 0002\n"
              "Device: USB Receiver\nVID:046D PID: C52B\n"
              "Device: Flash Disk\nVID:0781 PID: 5567\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Report, DescriptionGrowsToExactlyTheRequiredSizeAndIsReleasedBeforeTheIdentifier) {
    Script s;
    s.elements = {element("Logitech USB Receiver", "USB\\VID_046D&PID_C52B\\1")};
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "Device: Logitech USB Receiver\nVID:046D PID: C52B\n");
    // The text has 21 characters, so 22 bytes with its NUL. Flag 64 is LMEM_ZEROINIT. "blocks 0"
    // in the identifier read is what proves that the description was freed before it.
    EXPECT_EQ(trace, (std::vector<std::string>{
                         opened,
                         enumerated(0),
                         "read property 0 of 0 no buffer 0",
                         "alloc #1 flags 64 size 22",
                         "read property 0 of 0 into 22",
                         "free #1",
                         "read id of 0 size 10240 no-required blocks 0",
                         enumerated(1),
                         "destroy set",
                     }));
}

TEST(Report, DescriptionThatGrowsAgainIsReadWholeAndEveryReplacedBlockReleased) {
    Script s;
    s.elements = {element("Short", "USB\\VID_046D&PID_C52B\\1")};
    // The size query still answers for "Short" (5 + 1 = 6), while a read into a buffer needs 18 +
    // 1 = 19. The 6-byte block is therefore refused, and must be freed before the second one is
    // allocated.
    s.elements[0].grown_description = "A much longer text";
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "Device: A much longer text\nVID:046D PID: C52B\n");
    EXPECT_EQ(trace, (std::vector<std::string>{
                         opened,
                         enumerated(0),
                         "read property 0 of 0 no buffer 0",
                         "alloc #1 flags 64 size 6",
                         "read property 0 of 0 into 6",
                         "free #1",
                         "alloc #2 flags 64 size 19",
                         "read property 0 of 0 into 19",
                         "free #2",
                         "read id of 0 size 10240 no-required blocks 0",
                         enumerated(1),
                         "destroy set",
                     }));
    EXPECT_EQ(blocks_outstanding, 0);
}

TEST(Report, DescriptionWithoutTerminatingNulStopsAtTheBlocksEnd) {
    Script s;
    s.elements = {element("Exactly the block", "USB\\VID_046D&PID_C52B\\1")};
    // The 17 characters fill the block completely. Printing up to a NUL would run on into the
    // guard bytes that LocalAlloc puts behind it, and their Z's would appear in the output.
    s.elements[0].unterminated = true;
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "Device: Exactly the block\nVID:046D PID: C52B\n");
    EXPECT_EQ(trace.at(3), "alloc #1 flags 64 size 17");
}

TEST(Report, ElementWithoutDescriptionShowsNullAndAllocatesNothing) {
    Script s;
    s.elements = {element("", "USB\\VID_1234&PID_ABCD\\1"), element("Next", "USB\\VID_5678&PID_EF01\\2")};
    // An empty description would still be a successful read; only a missing one fails with a code
    // other than ERROR_INSUFFICIENT_BUFFER, which gives the report no size to allocate.
    s.elements[0].description.reset();
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "Device: (null)\nVID:1234 PID: ABCD\nDevice: Next\nVID:5678 PID: EF01\n");
    // Entries 0 to 2 are the open, the enumeration and the size query, so an allocation would have
    // stood here.
    EXPECT_EQ(trace.at(3), "read id of 0 size 10240 no-required blocks 0");
    EXPECT_EQ(r.status, 0);
}

TEST(Report, ReadThatFailsAfterAllocationShowsTheEmptyBuffer) {
    Script s;
    s.elements = {element("Lost", "USB\\VID_1234&PID_ABCD\\1")};
    // The size query is still answered, so a block is allocated before the failure. Nothing is
    // copied into it, and its zeroed first byte prints as an empty text, not as "(null)".
    s.elements[0].filled_read_error = ERROR_INVALID_DATA;
    const Outcome r = run(s);
    EXPECT_EQ(r.output, "Device: \nVID:1234 PID: ABCD\n");
    EXPECT_EQ(blocks_outstanding, 0);
}

TEST(Report, AllocationFailureEndsTheRetriesWithNull) {
    Script s;
    s.elements = {element("Big", "USB\\VID_1234&PID_ABCD\\1"), element("Next", "USB\\VID_5678&PID_EF01\\2")};
    s.allocations_fail = true;
    const Outcome r = run(s);
    // A failed allocation costs only the description: the identifier is still read, the walk goes
    // on to the next device and the status stays 0.
    EXPECT_EQ(r.output, "Device: (null)\nVID:1234 PID: ABCD\nDevice: (null)\nVID:5678 PID: EF01\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trace.at(2), "read property 0 of 0 no buffer 0");
    EXPECT_EQ(trace.at(3), "alloc #1 flags 64 size 4");
    // The identifier read directly follows the failed allocation, so there was no second attempt.
    EXPECT_EQ(trace.at(4), "read id of 0 size 10240 no-required blocks 0");
}

TEST(Report, WalkEndsByTheLastErrorCodeAndReleasesTheSetEitherWay) {
    struct Case {
        DWORD walk_end;
        int status;
    };
    for (const Case c : {Case{ERROR_NO_MORE_ITEMS, 0}, Case{NO_ERROR, 0}, Case{ERROR_GEN_FAILURE, 1},
                         Case{ERROR_INVALID_DATA, 1}}) {
        SCOPED_TRACE(c.walk_end);
        Script s;
        s.elements = {element("One", "USB\\VID_1111&PID_2222\\1"),
                      element("Two", "USB\\VID_3333&PID_4444\\2")};
        // With two elements, the third enumeration (index 2) is the one that fails with this code.
        // Lines already written for the first two stay in the output whatever the status.
        s.walk_end_error = c.walk_end;
        const Outcome r = run(s);
        EXPECT_EQ(r.output, "Device: One\nVID:1111 PID: 2222\nDevice: Two\nVID:3333 PID: 4444\n");
        EXPECT_EQ(r.status, c.status);
        // Released once, after the walk's last call.
        EXPECT_EQ(trace.end()[-2], enumerated(2));
        EXPECT_EQ(trace.back(), "destroy set");
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "destroy set"), 1);
    }
}

TEST(Report, IdentifierLinesAreCutFromFixedPositionsOfThatDeviceOnly) {
    // Walked in this order, so each identifier follows a longer one.
    struct Case {
        // None makes the read fail without writing anything, whereas an empty string is read
        // successfully. Both must give empty fields.
        std::optional<std::string> instance_id;
        const char* line;
    };
    // The fields are characters 8 to 11 and 17 to 20, counted from 0, whatever stands there: in
    // "USB\OTHER_DEVICE\7&0&0" these are "R_DE" and "7&0&". An identifier that ends earlier gives
    // a shorter or empty field.
    const std::vector<Case> cases = {
        {"USB\\VID_1234&PID_ABCD\\5&0&0&1", "VID:1234 PID: ABCD"},
        {"USB\\OTHER_DEVICE\\7&0&0", "VID:R_DE PID: 7&0&"},
        {"USB\\VID_1234&PID_ABCD\\5&0&0&1", "VID:1234 PID: ABCD"},
        {"USB\\VID_1234&PID_ABC", "VID:1234 PID: ABC"},
        {"USB\\VID_12", "VID:12 PID: "},
        {"USB\\VID_1234&PID_ABCD\\5&0&0&1", "VID:1234 PID: ABCD"},
        {std::nullopt, "VID: PID: "},
        {"", "VID: PID: "},
    };
    Script s;
    std::string expected;
    for (const Case& c : cases) {
        ScriptedElement e = element("D", "");
        e.instance_id = c.instance_id;
        s.elements.push_back(e);
        expected += std::string("Device: D\n") + c.line + "\n";
    }
    // All cases share one run, so anything left over from a longer identifier would show in the
    // next, shorter one.
    EXPECT_EQ(run(s).output, expected);
}

TEST(Report, ControlBytesFromTheDeviceCannotSplitLines) {
    Script s;
    // Each control byte becomes exactly one question mark, so positions do not shift: "1\n34"
    // gives "1?34", still four characters wide.
    s.elements = {element("Evil\n\x1b[31mred\r\x7f", "USB\\VID_1\n34&PID_A\tC\x1b\\1"),
                  element("caf\xc3\xa9", "USB\\VID_1234&PID_ABCD\\1"),
                  element("\x1f \x01~\x80\xc2\x9b", "USB\\VID_\x1f 1~&PID_\x7f\x1f \x21\\1")};
    const Outcome r = run(s);
    // The boundaries: 0x1F and 0x7F are replaced, 0x20 and 0x7E kept; bytes
    // from 0x80 on are the code page's to show.
    EXPECT_EQ(r.output,
              "Device: Evil??[31mred??\nVID:1?34 PID: A?C?\n"
              "Device: caf\xc3\xa9\nVID:1234 PID: ABCD\n"
              "Device: ? ?~\x80\xc2\x9b\nVID:? 1~ PID: ?? !\n");
}

TEST(Report, LostOutputIsAFailureButTheWalkIsUnchanged) {
    Script s;
    s.elements = {element("One", "USB\\VID_1111&PID_2222\\1")};
    run(s);
    // The copy is needed because the next reset clears the trace.
    const std::vector<std::string> good_trace = trace;

    // Writes to this device fail for lack of space, though with a buffered stream the failure may
    // surface only when the buffer is flushed.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    scripted_reset(s);
    EXPECT_EQ(run_report(full), 1);
    std::fclose(full);
    EXPECT_EQ(trace, good_trace);
}

// A stream whose first write fails and whose later writes all succeed.
struct FlakySink {
    // Counts the failed call too.
    int writes = 0;
    std::string written;
};

ssize_t flaky_write(void* cookie, const char* data, size_t size) {
    auto* sink = static_cast<FlakySink*>(cookie);
    // The old count is compared, so only the very first call takes this branch; what it was given
    // is lost.
    if (sink->writes++ == 0) {
        errno = EIO;
        return -1;
    }
    sink->written.append(data, size);
    return static_cast<ssize_t>(size);
}

TEST(Report, WriteThatFailsIsAFailureEvenWhenTheFinalFlushSucceeds) {
    Script s;
    s.elements = {element("One", "USB\\VID_1111&PID_2222\\1"), element("Two", "USB\\VID_3333&PID_4444\\2")};
    scripted_reset(s);
    FlakySink sink;
    // Only the write hook is supplied. The sink and the buffer below are used by the stream until
    // it is closed, so both must outlive it.
    std::FILE* out = fopencookie(&sink, "w", {nullptr, flaky_write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    // Eight bytes hold less than one line, which forces writes during the walk. The first one's
    // failure sets the stream's error indicator, and later successful writes do not clear it.
    char buffer[8];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);  // written out many times along the walk
    EXPECT_EQ(run_report(out), 1);
    EXPECT_GT(sink.writes, 2);  // the writes after the first, the final flush among them, went through
    // Checked before the stream is closed, so the last line can only have arrived through the
    // report's own flush.
    EXPECT_EQ(sink.written.substr(sink.written.size() - 5), "4444\n");
    std::fclose(out);
}

}  // namespace
