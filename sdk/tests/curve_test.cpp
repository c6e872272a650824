// Function curves: time order, the three interpolations, the key attributes.
#include "sdk/tests/sdk_test_util.h"

using namespace HostSDK;

namespace {

// Checks curve keying, evaluation and time conversion through the host layer's public calls. The
// curve tests add keys at times given in seconds, then compare the returned indices, the stored
// keys and the evaluated values with numbers worked out by hand. One test keys a model's rotation
// node and follows the values into its child curves. The tests build their own curves and times,
// so they share no state and can run in any order.
FBTime Sec(double s) {
    FBTime t;
    t.SetSecondDouble(s);
    return t;
}

// KeyAdd returns the index at which the key landed. The key at 0 s goes in front of the one at 2 s
// and so gets 0 as well; the key at 1 s then goes between them and gets 1.
TEST(Curve, KeysStayInTimeOrderAndReplaceAtEqualTimes) {
    FBFCurve c;
    EXPECT_EQ(c.KeyAdd(Sec(2), 20), 0);
    EXPECT_EQ(c.KeyAdd(Sec(0), 0), 0);
    EXPECT_EQ(c.KeyAdd(Sec(1), 10), 1);
    EXPECT_EQ(c.KeyAdd(Sec(1), 11), 1) << "a key at an existing time replaces it";
    ASSERT_EQ(c.Keys.GetCount(), 3);
    EXPECT_DOUBLE_EQ(c.KeyGetValue(1), 11);
    for (int i = 1; i < c.KeyGetCount(); ++i) {
        EXPECT_LT(c.KeyGetTime(i - 1), c.KeyGetTime(i));
    }
    // Moving a key through its Time attribute keeps the order.
    c.Keys[0].Time = Sec(3);
    // The moved key held the value 0 at index 0. At 3 s it sorts behind the keys at 1 s and 2 s,
    // so indices held from before the move now name other keys.
    EXPECT_DOUBLE_EQ(c.KeyGetValue(2), 0);
    EXPECT_EQ(c.KeyGetTime(2), Sec(3));
    // Only the growth of the edit count is checked, not its amount. Clearing counts as an edit,
    // and a curve without keys evaluates to 0.
    long long edits = c.GetEditCount();
    c.EditClear();
    EXPECT_EQ(c.KeyGetCount(), 0);
    EXPECT_GT(c.GetEditCount(), edits);
    EXPECT_DOUBLE_EQ(c.Evaluate(Sec(1)), 0);
}

// Keys after the last one take the append path; one at the last key's time
// still replaces it, and an earlier one still goes in between.
TEST(Curve, AppendingKeepsReplaceAndInsertBehaviour) {
    FBFCurve c;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c.KeyAdd(Sec(i), i), i);
    }
    // The new key takes over the whole slot at 4 s: the value changes from 4 to 40 and the
    // interpolation changes with it, while the count stays 5.
    EXPECT_EQ(c.KeyAdd(Sec(4), 40, kFBInterpolationConstant), 4);
    EXPECT_EQ(c.KeyGetCount(), 5);
    EXPECT_DOUBLE_EQ(c.KeyGetValue(4), 40);
    EXPECT_EQ(c.KeyGetInterpolation(4), kFBInterpolationConstant);
    // 2.5 s falls between the keys at indices 2 and 3, so the new key gets index 3 and the later
    // ones move up. The append at 5 s therefore lands at 6.
    EXPECT_EQ(c.KeyAdd(Sec(2.5), 25), 3);
    EXPECT_EQ(c.KeyAdd(Sec(5), 50), 6);
    const double times[] = {0, 1, 2, 2.5, 3, 4, 5};
    ASSERT_EQ(c.KeyGetCount(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(c.KeyGetTime(i), Sec(times[i])) << i;
    }
}

TEST(Curve, ReplacingByAnotherCurveCopiesEveryKeyAndAttribute) {
    FBFCurve source, target;
    source.KeyAdd(Sec(0), 1, kFBInterpolationConstant);
    source.KeyAdd(Sec(1), 2, kFBInterpolationLinear);
    // The two source keys differ in interpolation and constant mode, so a copy that dropped an
    // attribute would show below.
    source.KeySetConstantMode(0, kFBTangentConstantModeNext);
    // The target's old keys sit at times the source does not use. Merging instead of replacing
    // would leave four keys, not two.
    target.KeyAdd(Sec(0.5), 9);
    target.KeyAdd(Sec(7), 9);
    long long edits = target.GetEditCount();
    target.KeyReplaceBy(source);
    EXPECT_GT(target.GetEditCount(), edits);
    ASSERT_EQ(target.KeyGetCount(), 2);
    for (int i = 0; i < 2; ++i) {
        FBFCurve::KeyData a, b;
        ASSERT_TRUE(source.GetKey(i, &a));
        ASSERT_TRUE(target.GetKey(i, &b));
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.value, b.value);
        EXPECT_EQ(a.interpolation, b.interpolation);
        EXPECT_EQ(a.constantMode, b.constantMode);
    }
    // The copy is the target's own: keying the source again leaves it as it was.
    source.KeyAdd(Sec(2), 3);
    EXPECT_EQ(target.KeyGetCount(), 2);
    // Replacing a curve by itself must keep its keys; emptying the target before reading the
    // source would lose them. An empty source, by contrast, empties the target.
    target.KeyReplaceBy(target);
    EXPECT_EQ(target.KeyGetCount(), 2);
    target.KeyReplaceBy(FBFCurve());
    EXPECT_EQ(target.KeyGetCount(), 0);
}

TEST(Curve, EvaluatesConstantLinearAndCubic) {
    // In the linear case 1.25 lies a quarter of the way from value 1 to value 0, which gives 0.75.
    // Outside the keys the nearest end key's value holds, here 0 on both sides.
    struct Case {
        const char* what;
        FBInterpolation interpolation;
        FBTangentConstantMode constantMode;
        double at;
        double want;
    } cases[] = {
        // Keys (0, 0), (1, 1), (2, 0).
        {"constant holds the left value", kFBInterpolationConstant, kFBTangentConstantModeNormal,
         0.5, 0.0},
        {"constant next takes the right value", kFBInterpolationConstant,
         kFBTangentConstantModeNext, 0.5, 1.0},
        {"linear", kFBInterpolationLinear, kFBTangentConstantModeNormal, 1.25, 0.75},
        // Hermite on [0, 1] with slopes 1 (one-sided at the first key) and 0 (through the
        // neighbours of the middle key): 0.125 * 1 + 0.5 * 1 at u = 0.5.
        {"cubic, automatic tangents", kFBInterpolationCubic, kFBTangentConstantModeNormal, 0.5,
         0.625},
        // On [1, 2]: slopes 0 and -1, u = 0.5: 0.5 * 1 + (-0.125) * (-1).
        {"cubic, second segment", kFBInterpolationCubic, kFBTangentConstantModeNormal, 1.5, 0.625},
        {"before the first key", kFBInterpolationLinear, kFBTangentConstantModeNormal, -1, 0.0},
        {"after the last key", kFBInterpolationLinear, kFBTangentConstantModeNormal, 9, 0.0},
        {"exactly at a key", kFBInterpolationCubic, kFBTangentConstantModeNormal, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        FBFCurve curve;
        for (int i = 0; i < 3; ++i) {
            // Only the middle key has the value 1. Times rise, so k equals i; the constant mode is
            // then set through the key's handle.
            int k = curve.KeyAdd(Sec(i), i == 1 ? 1.0 : 0.0, c.interpolation);
            curve.Keys[k].TangentConstantMode = c.constantMode;
        }
        EXPECT_NEAR(curve.Evaluate(Sec(c.at)), c.want, 1e-12) << c.what;
    }
}

TEST(Curve, UserTangentsAndStepKeysThroughKeyAttributes) {
    FBFCurve c;
    int a = c.KeyAdd(Sec(0), 0, kFBInterpolationCubic, kFBTangentModeUser);
    int b = c.KeyAdd(Sec(1), 1, kFBInterpolationCubic, kFBTangentModeUser);
    // Between a and b the curve leaves a with its right derivative and reaches b with its left
    // one, so only these two shape the segment.
    c.Keys[a].RightDerivative = 0.0f;
    c.Keys[b].LeftDerivative = 0.0f;
    EXPECT_NEAR(c.Evaluate(Sec(0.5)), 0.5, 1e-12) << "flat tangents: smooth step";
    c.Keys[a].RightDerivative = 2.0f;
    // h10 * m0 added: 0.125 * 2.
    EXPECT_NEAR(c.Evaluate(Sec(0.5)), 0.75, 1e-12);

    // The device's step key: interpolation (first attribute after the time) and constant
    // mode (fifth) set to 0 through the key handle.
    FBFCurve step;
    int k = step.KeyAdd(Sec(0), 5, kFBInterpolationCubic);
    step.KeyAdd(Sec(1), 9, kFBInterpolationCubic);
    // The handle is a local object, yet writes through it reach the curve: the checks read the
    // result from the curve and from a fresh handle.
    FBFCurveKey key = step.Keys[k];
    key.Interpolation = static_cast<FBInterpolation>(0);
    key.TangentConstantMode = static_cast<FBTangentConstantMode>(0);
    EXPECT_EQ(step.KeyGetInterpolation(k), kFBInterpolationConstant);
    EXPECT_EQ(static_cast<FBInterpolation>(step.Keys[k].Interpolation), kFBInterpolationConstant);
    // A step key holds its value right up to the next key, and at exactly 1 s the next key's value
    // counts.
    EXPECT_DOUBLE_EQ(step.Evaluate(Sec(0.99)), 5);
    EXPECT_DOUBLE_EQ(step.Evaluate(Sec(1)), 9);
    EXPECT_FLOAT_EQ(static_cast<float>(step.Keys[1].Value), 9.0f);
}

TEST(Curve, NodesKeyTheirChildCurves) {
    FBModelRoot m("Curve:Node");
    m.Rotation.SetAnimated(true);
    FBAnimationNode* n = m.Rotation.GetAnimationNode();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->Nodes.GetCount(), 3);
    EXPECT_EQ(n->FCurve, nullptr) << "a vector node keeps its keys in its X, Y, Z children";
    double a[3] = {10, 20, 30}, b[3] = {20, 40, 60};
    // One call keys all three children, one array element each. Halfway between the two times the
    // linear result is the mean: (10 + 20) / 2 = 15 for the first child.
    n->KeyAdd(Sec(0), a, kFBInterpolationLinear);
    n->KeyAdd(Sec(2), b, kFBInterpolationLinear);
    EXPECT_EQ(n->KeyCount(), 2);
    double out[3];
    n->ReadData(out, Sec(1));
    EXPECT_DOUBLE_EQ(out[0], 15);
    EXPECT_DOUBLE_EQ(out[1], 30);
    EXPECT_DOUBLE_EQ(out[2], 45);
    FBAnimationNode* y = n->Nodes.Find("Y");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->FCurve->KeyGetCount(), 2);
}

TEST(Time, TimecodeRatesAndConversions) {
    EXPECT_NEAR(FBTimeCode::NTSC_FULL, 29.97, 0.001);
    EXPECT_NEAR(FBTimeCode::NTSC_DROP, 29.97, 0.001);
    EXPECT_FLOAT_EQ(FBTimeCode::FILM_24, 24.0f);
    EXPECT_NEAR(FBTimeCode::FILM_23976, 23.976, 0.001);
    EXPECT_FLOAT_EQ(FBTimeCode::FRAMES_30, 30.0f);
    EXPECT_NEAR(FBTimeCode::FRAMES_5994, 59.94, 0.001);
    EXPECT_FLOAT_EQ(FBTimeCode::PAL_25, 25.0f);
    EXPECT_NEAR(FBTimeCode::MPAL_30, 29.97, 0.001);

    FBTimeCode tc(FBTimeCode::PAL_25);
    // Two seconds and five frames at 25 frames per second are 2 + 5 / 25 = 2.2 s.
    tc.SetTimeCode(0, 0, 2, 5);
    EXPECT_NEAR(tc.GetTime().GetSecondDouble(), 2.2, 1e-9);
    FBTime t;
    // 10.025 s is no whole number of frames at 25 or 30 per second, so a time that snapped to
    // frames would fail here.
    t.SetSecondDouble(10.025);
    EXPECT_NEAR(t.GetSecondDouble(), 10.025, 1e-9);
    // One second and 15 frames at 30 per second make 30 + 15 = 45 frames.
    EXPECT_EQ(FBTime(0, 0, 1, 15, 30).GetFrame(30), 45);
}

}  // namespace
