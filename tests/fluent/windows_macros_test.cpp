// A file that includes the Windows headers before the kit: <windows.h>
// defines DELETE (winnt.h) and ERROR (wingdi.h) as macros, which must neither
// break the kit's headers nor be lost for the code that includes them.

#define DELETE (0x00010000L)
#define ERROR 0

#include "fluent/fluent.h"

#include <gtest/gtest.h>

// The includer's macros are as it defined them.
static_assert(DELETE == 0x00010000L);
static_assert(ERROR == 0);

namespace {

// Code that wants the kit's names next to the Windows macros takes them out
// of the way for a moment, as the kit's headers do.
#pragma push_macro("DELETE")
#pragma push_macro("ERROR")
#undef DELETE
#undef ERROR
constexpr FluentIcon kDelete = FluentIcon::DELETE;
constexpr InfoBarIcon kError = InfoBarIcon::ERROR;
#pragma pop_macro("ERROR")
#pragma pop_macro("DELETE")

TEST(FluentWindowsMacros, KitNamesSurviveTheWindowsMacros)
{
    EXPECT_EQ(kDelete.id(), FluentIcon::Id::Delete);
    EXPECT_EQ(kError.id(), InfoBarIcon::Id::Error);
    EXPECT_EQ(DELETE, 0x00010000L);
    EXPECT_EQ(ERROR, 0);
}

} // namespace
