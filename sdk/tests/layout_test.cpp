// Layout regions: the device settings panel's table of regions solves to its rectangles.
#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

// Checks that a layout turns regions attached to its edges and to each other into pixel
// rectangles, and that controls and spreadsheets keep what they are given. The panel test adds the
// regions in order of dependence, sets a layout size, then compares each solved rectangle with an
// expected one. A second size shows that positions are solved anew from the same attachments. The
// other tests cover refused regions, controls bound by name, and spreadsheet contents.
struct Rect {
    const char* name;
    int x, y, w, h;
};

// The settings panel's regions, as the device adds them.
void AddDeviceRegions(FBLayout& l) {
    // L is passed where a region measures from the layout itself and not from another region. The
    // calls below must stay in this order, since a region can only refer to one added before it.
    const char* L = "";
    // The third and fourth attachments give the right and bottom edges here, not a size. At 400 by
    // 300 the left is 0, the top 300 - 15 = 285, the right 100 and the bottom 300, so the region
    // is 100 by 15.
    ASSERT_TRUE(l.AddRegion("ServerIPLabel", "ServerIPLabel", 0, kFBAttachLeft, L, 1.0, -15,
                            kFBAttachBottom, L, 1.0, 100, kFBAttachLeft, L, 1.0, 0, kFBAttachBottom,
                            L, 1.0));
    // Starts 4 past the label's right edge, at 104, and ends 100 past that edge, at 200. The gap
    // comes out of the 100, which leaves a width of 96.
    ASSERT_TRUE(l.AddRegion("ServerIP", "ServerIP", 4, kFBAttachRight, "ServerIPLabel", 1.0, 0,
                            kFBAttachTop, "ServerIPLabel", 1.0, 100, kFBAttachRight,
                            "ServerIPLabel", 1.0, 0, kFBAttachBottom, "ServerIPLabel", 1.0));
    ASSERT_TRUE(l.AddRegion("WorldScaleLabel", "WorldScaleLabel", 4, kFBAttachRight, "ServerIP",
                            1.0, 0, kFBAttachTop, "ServerIP", 1.0, 100, kFBAttachRight, "ServerIP",
                            1.0, 0, kFBAttachBottom, "ServerIP", 1.0));
    ASSERT_TRUE(l.AddRegion("WorldScale", "WorldScale", 4, kFBAttachRight, "WorldScaleLabel", 1.0,
                            0, kFBAttachTop, "WorldScaleLabel", 1.0, 100, kFBAttachRight,
                            "WorldScaleLabel", 1.0, 0, kFBAttachBottom, "WorldScaleLabel", 1.0));
    // The top is 19 above the field row and the bottom 4 above it: 285 - 19 = 266 and 285 - 4 =
    // 281, so 15 high. The width attachment gives a size instead of an edge, 0.5 * 400 = 200.
    ASSERT_TRUE(l.AddRegion("RetrieveButton", "RetrieveButton", 0, kFBAttachLeft, L, 1.0, -19,
                            kFBAttachTop, "ServerIP", 1.0, 0, kFBAttachWidth, L, 0.5, -4,
                            kFBAttachTop, "ServerIP", 1.0));
    ASSERT_TRUE(l.AddRegion("AdaptiveSamplingToggle", "AdaptiveSamplingToggle", 0, kFBAttachLeft, L,
                            1.0, -19, kFBAttachTop, "RetrieveButton", 1.0, 0, kFBAttachWidth, L,
                            0.5, -4, kFBAttachTop, "RetrieveButton", 1.0));
    // Takes its height from the region on its left, so the two stay equal if that one changes.
    ASSERT_TRUE(l.AddRegion("SpectatorModeToggle", "SpectatorModeToggle", 0, kFBAttachRight,
                            "AdaptiveSamplingToggle", 1.0, 0, kFBAttachTop,
                            "AdaptiveSamplingToggle", 1.0, 0, kFBAttachWidth, L, 0.5, 0,
                            kFBAttachHeight, "AdaptiveSamplingToggle", 1.0));
    // The right edge follows the layout and the bottom ends 4 above the toggles: 247 - 4 = 243.
    ASSERT_TRUE(l.AddRegion("CharSpreadsheet", "CharSpreadsheet", 0, kFBAttachLeft, L, 1.0, 0,
                            kFBAttachTop, L, 1.0, 0, kFBAttachRight, L, 1.0, -4, kFBAttachTop,
                            "AdaptiveSamplingToggle", 1.0));
}

void ExpectRects(const FBLayout& l, const std::vector<Rect>& want) {
    for (const Rect& r : want) {
        // Starting at -1 keeps an output that was not written from passing as an expected 0.
        int x = -1, y = -1, w = -1, h = -1;
        ASSERT_TRUE(l.GetRegionPositions(r.name, true, &x, &y, &w, &h)) << r.name;
        EXPECT_EQ(x, r.x) << r.name;
        EXPECT_EQ(y, r.y) << r.name;
        EXPECT_EQ(w, r.w) << r.name;
        EXPECT_EQ(h, r.h) << r.name;
    }
}

TEST(Layout, DevicePanelRegionsSolveToTheirRectangles) {
    FBLayout l;
    AddDeviceRegions(l);
    l.SetLayoutSize(400, 300);
    // Bottom row: label 100 wide, then three 96-wide fields 4 apart, 15 high on the bottom.
    // Above it (4 apart, 15 high): Retrieve over the left half, then the two check boxes
    // side by side; the table fills the rest down to 4 above the check boxes.
    ExpectRects(l, {
                       {"ServerIPLabel", 0, 285, 100, 15},
                       {"ServerIP", 104, 285, 96, 15},
                       {"WorldScaleLabel", 204, 285, 96, 15},
                       {"WorldScale", 304, 285, 96, 15},
                       {"RetrieveButton", 0, 266, 200, 15},
                       {"AdaptiveSamplingToggle", 0, 247, 200, 15},
                       {"SpectatorModeToggle", 200, 247, 200, 15},
                       {"CharSpreadsheet", 0, 0, 400, 243},
                   });
    // A different size moves the bottom rows and halves with the width.
    l.SetLayoutSize(600, 200);
    // The field row is built from the left in fixed steps, so WorldScale stays at 304. The
    // toggles' top is 200 - 15 - 19 - 19 = 147, and the table ends 4 above it, at 143.
    ExpectRects(l, {
                       {"ServerIPLabel", 0, 185, 100, 15},
                       {"WorldScale", 304, 185, 96, 15},
                       {"SpectatorModeToggle", 300, 147, 300, 15},
                       {"CharSpreadsheet", 0, 0, 600, 143},
                   });
}

TEST(Layout, RegionsNeedUniqueNamesAndEarlierReferences) {
    FBLayout l;
    EXPECT_TRUE(l.AddRegion("A", "A", 0, kFBAttachLeft, "", 1, 0, kFBAttachTop, "", 1, 10,
                            kFBAttachLeft, "", 1, 10, kFBAttachTop, "", 1));
    EXPECT_FALSE(l.AddRegion("A", "A", 0, kFBAttachLeft, "", 1, 0, kFBAttachTop, "", 1, 10,
                             kFBAttachLeft, "", 1, 10, kFBAttachTop, "", 1));
    // The name is new, but the region it refers to was not added, so the call fails and leaves no
    // region B. The later calls on B fail for that reason.
    EXPECT_FALSE(l.AddRegion("B", "B", 0, kFBAttachLeft, "Missing", 1, 0, kFBAttachTop, "", 1, 10,
                             kFBAttachLeft, "", 1, 10, kFBAttachTop, "", 1));
    FBButton b;
    EXPECT_TRUE(l.SetControl("A", b));
    EXPECT_FALSE(l.SetControl("B", b));
    // The layout hands back the very control it was given, not a copy.
    EXPECT_EQ(l.GetControl("A"), &b);
    int x, y, w, h;
    EXPECT_FALSE(l.GetRegionPositions("B", true, &x, &y, &w, &h));
}

TEST(Layout, SpreadsheetColumnsRowsAndCells) {
    FBSpread s;
    // Index -1 names a column that takes a width before any column is added; the first added
    // column still gets index 0.
    s.GetColumn(-1).Width = 150;
    EXPECT_EQ(s.ColumnAdd("Model Root"), 0);
    EXPECT_EQ(s.ColumnAdd(""), 1);
    s.GetColumn(0).Style = kFBCellStyleString;
    s.GetColumn(1).Style = kFBCellStyleButton;
    s.GetColumn(1).Width = 60;
    s.RowAdd("Hips", 0);
    s.SetCell(0, 0, "None");
    s.SetCell(0, 1, "Attach");
    EXPECT_EQ(s.GetColumnWidth(-1), 150);
    EXPECT_EQ(static_cast<int>(s.GetColumn(1).Width), 60);
    EXPECT_EQ(s.GetColumnStyle(1), kFBCellStyleButton);
    EXPECT_EQ(s.GetColumnCaption(0), "Model Root");
    EXPECT_EQ(s.GetCellText(0, 1), "Attach");
    const char* text = nullptr;
    s.GetCell(0, 0, text);
    EXPECT_STREQ(text, "None");
    // Clear drops the columns as well as the rows, so a caller that refills the table has to add
    // its columns again.
    s.Clear();
    EXPECT_EQ(s.GetRowCount(), 0);
    EXPECT_EQ(s.GetColumnCount(), 0);
}

}  // namespace
