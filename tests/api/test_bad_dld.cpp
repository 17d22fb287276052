// The lost-device placeholder: per operation either the raised connection loss with its text,
// or -90, or the answer of a device without the feature.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/BadDLD.h"
#include "api/Exception.h"

namespace {

// One row of the table below. The lambda in call adapts each operation to an int: void operations
// return 0 after the call, and returned pointers become 1 or 0.
struct Slot {
    const char* name;
    std::function<int(BadDLD&)> call;
    const char* raised; // null: the answer below is returned
    int answer;
};

// Runs each row on its own object and chooses the check by whether the row names an exception
// text.
TEST(BadDLD, EveryOperationReportsTheLostConnectionAsItsSlotSays) {
    zt_tdc_format fmt{};
    zt3du_t triple{};
    roi_t roi{};
    // Shared by the SetCorrections and GetCorrections rows; the 9 is a marker that is checked
    // again after the loop.
    std::vector<int> v{9};
    // Markers too: three rows pass a and two pass b by pointer, and the values must come through
    // unchanged.
    unsigned a = 5, b = 6;
    // A null under a readable name: rows that use it expect a returned answer. That is -90 for
    // most, but 0 for get_i2c and get_cmos, where it stands for a null pointer, and for
    // SetIterations.
    const char* lost = nullptr;
    const std::vector<Slot> slots = {
        {"GetFormat", [&](BadDLD& d) { return d.GetFormat(&fmt); }, "src/BadDLD[16]: Connection lost", 0},
        {"GetEventsCount", [](BadDLD& d) { int e, n; return d.GetEventsCount(&e, &n); },
         "src/BadDLD[21]: Connection lost", 0},
        {"SetCompleteCallback", [](BadDLD& d) { return d.SetCompleteCallback(nullptr, nullptr); },
         "src/BadDLD[26]: Connection lost", 0},
        {"StartExposure", [](BadDLD& d) { return d.StartExposure(10); }, "src/BadDLD[31]: Connection lost", 0},
        {"InterruptExposure", [](BadDLD& d) { return d.InterruptExposure(); }, lost, -90},
        {"GetBinsize", [](BadDLD& d) { double x; return d.GetBinsize(&x); }, lost, -90},
        {"GetStatus", [](BadDLD& d) { return d.GetStatus(); }, "src/BadDLD[46]: Connection lost", 0},
        {"tdc_statistics", [](BadDLD& d) { return d.tdc_statistics() ? 1 : 0; }, "src/BadDLD[52]: Connection lost", 0},
        {"get_i2c", [](BadDLD& d) { return d.get_i2c() ? 1 : 0; }, lost, 0},
        {"get_cmos", [](BadDLD& d) { return d.get_cmos() ? 1 : 0; }, lost, 0},
        {"Set_TWI_Pot", [](BadDLD& d) { return d.Set_TWI_Pot(0, 0, 1); }, lost, -90},
        {"SetFlimScanner", [](BadDLD& d) { return d.SetFlimScanner(0, 1, 1, 0, 0, nullptr); },
         "src/BadDLD[75]: Connection to the device lost", 0},
        {"SetFlimScannerEx", [](BadDLD& d) { return d.SetFlimScannerEx(0, 1, 1, 0, 0, nullptr, 0); },
         "src/BadDLD[84]: Connection to the device lost", 0},
        {"getDetectorSize", [&](BadDLD& d) { return d.getDetectorSize(&triple); }, lost, -90},
        {"getROI", [&](BadDLD& d) { return d.getROI(&roi); }, lost, -90},
        {"setROI", [&](BadDLD& d) { return d.setROI(&roi); }, "src/BadDLD[99]: Connection to the device lost", 0},
        {"getBinning", [&](BadDLD& d) { return d.getBinning(&triple); }, lost, -90},
        {"SetBinning", [&](BadDLD& d) { return d.SetBinning(&triple); }, lost, -90},
        {"SetOutputPipe", [](BadDLD& d) { d.SetOutputPipe(nullptr); return 0; }, "src/BadDLD[114]: Connection lost", 0},
        {"GetTdcChannelNumber", [](BadDLD& d) { return d.GetTdcChannelNumber(); }, "src/BadDLD[119]: Connection lost",
         0},
        {"SetCorrections", [&](BadDLD& d) { return d.SetCorrections(v, nullptr); }, lost, -90},
        {"GetCorrections", [&](BadDLD& d) { return d.GetCorrections(v); }, lost, -90},
        {"SetCommonShift", [](BadDLD& d) { return d.SetCommonShift(1); }, lost, -90},
        {"SetModulo", [](BadDLD& d) { return d.SetModulo(1); }, lost, -90},
        {"GetAutoStartPeriod", [&](BadDLD& d) { return d.GetAutoStartPeriod(&a, &b); }, lost, -90},
        {"GetAutoTagPeriod", [&](BadDLD& d) { return d.GetAutoTagPeriod(&a); }, lost, -90},
        {"ConfigureStartPeriod", [&](BadDLD& d) { return d.ConfigureStartPeriod(&a, &b); }, lost, -90},
        {"SetIterations", [](BadDLD& d) { return d.SetIterations(3); }, lost, 0},
        {"SetTdcBuffer", [](BadDLD& d) { return d.SetTdcBuffer(nullptr, 0); }, lost, -90},
        {"setBlob", [](BadDLD& d) { d.setBlob("x"); return 0; }, "src/BadDLD[170]: Connection lost", 0},
        {"getBlob", [](BadDLD& d) { return static_cast<int>(d.getBlob().size()); }, "src/BadDLD[174]: Connection lost",
         0},
        {"PutMasterRstCtrZeroRequest", [](BadDLD& d) { return d.PutMasterRstCtrZeroRequest(); },
         "src/BadDLD[178]: Connection lost", 0},
        {"SetPulseIdConfig", [](BadDLD& d) { return d.SetPulseIdConfig(true, 1); }, lost, -90},
    };
    // Adding or removing a row means changing this number. The assertion ends the test before the
    // loop, so a wrong count hides the results of the rows. The operations left out are exercised
    // by the next test.
    ASSERT_EQ(slots.size(), 33u); // every operation but the three that keep or answer values
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.name);
        // A new object per row keeps one operation from influencing the next, so the order of the
        // rows does not matter.
        BadDLD d;
        // In this branch the answer column is not read; its 0 is only a filler.
        if (s.raised) {
            try {
                s.call(d);
                // Reached only when the call returns normally. An exception of another type is not
                // caught here and leaves the test, so the remaining rows do not run.
                ADD_FAILURE() << "nothing raised";
            } catch (const error::ConnectionLost& e) {
                // Compares the characters, not the pointers, so both the bracketed number and the
                // wording count: SetFlimScanner says "Connection to the device lost" where
                // StartExposure says "Connection lost".
                EXPECT_STREQ(e.what(), s.raised);
                // The same code that the non-raising operations return directly.
                EXPECT_EQ(e.code(), -90);
            }
        } else {
            EXPECT_EQ(s.call(d), s.answer);
        }
    }
    EXPECT_EQ(v, std::vector<int>{9}) << "GetCorrections leaves the vector";
    // GetAutoStartPeriod, GetAutoTagPeriod and ConfigureStartPeriod must answer -90 without
    // writing through their pointers.
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
}

TEST(BadDLD, KeepsOnlyTheStartSimulationValuesAndCountsNothing) {
    BadDLD d;
    // Filled with 9 so that the zeros expected next prove that GetStartSimulation wrote all six
    // values.
    unsigned v[6] = {9, 9, 9, 9, 9, 9};
    d.GetStartSimulation(v[0], v[1], v[2], v[3], v[4], v[5]);
    EXPECT_EQ(std::vector<unsigned>(v, v + 6), std::vector<unsigned>(6, 0u));
    // The setter answers non-zero and still stores its arguments, as the read-back shows. Six
    // different values also reveal any two that are swapped between setter and getter.
    EXPECT_NE(d.SetStartSimulation(1, 2, 3, 4, 5, 6), 0);
    d.GetStartSimulation(v[0], v[1], v[2], v[3], v[4], v[5]);
    EXPECT_EQ(std::vector<unsigned>(v, v + 6), (std::vector<unsigned>{1, 2, 3, 4, 5, 6}));
    const zt_flimTriggersCounters c = d.getFlimCounters();
    EXPECT_EQ(c.pixel_triggers + c.line_triggers + c.frame_triggers, 0u);
}

} // namespace
