/* The built-in module table as native code extends it: rows appended by
 * KvImport_AppendBuiltins are found by the import system, initialised once,
 * and made again from their copy afterwards. */
#include <string.h>

#include "kv_test_env.h"
#include "objects/ref.h"

using kv::ObjRef;

namespace {

// Counts the runs of the init function below, which shows whether an import called it or used the
// copy.
int unit_inits = 0;

// The init function of the appended row. It returns nothing, so a failure to make the module just
// ends it early.
void initunit_appended(void) {
    unit_inits++;
    KvObject *m =
        init_module("unit_appended", nullptr, "appended by a test", nullptr, KV_API_VERSION);
    if (m == nullptr) return;
    ObjRef v(int_from_long(7));
    if (v) dict_set_item_string(module_get_dict(m), "seven", v.get());
}

// Rows have no stored count; a null name ends the table. The global is read afresh on each call,
// so the length is right after an append.
int table_length() {
    int n = 0;
    while (KvImport_Builtins[n].name != nullptr)
        n++;
    return n;
}

} // namespace

TEST(BuiltinTable, AppendedRowsAreImportedOnceAndMadeAgainFromTheirCopy) {
    int before = table_length();
    const char *first = KvImport_Builtins[0].name;
    const KvBuiltinModule empty[] = {{nullptr, nullptr}};
    // A list holding only the end row is accepted and adds nothing.
    ASSERT_EQ(KvImport_AppendBuiltins(empty), 0);
    EXPECT_EQ(table_length(), before);

    const KvBuiltinModule rows[] = {
        {"unit_appended", initunit_appended}, {"unit_internal", nullptr}, {nullptr, nullptr}};
    ASSERT_EQ(KvImport_AppendBuiltins(rows), 0);
    ASSERT_EQ(table_length(), before + 2);
    EXPECT_STREQ(KvImport_Builtins[0].name, first); /* the old rows stay first */
    // The old length is the index of the first new row.
    EXPECT_STREQ(KvImport_Builtins[before].name, "unit_appended");

    // The result is 1 for a module that was initialised, 0 for a name not in the table and -1 with
    // an error set; all three are checked in this test.
    EXPECT_EQ(KvImport_InitBuiltin("unit_appended"), 1);
    EXPECT_EQ(unit_inits, 1);
    KvObject *modules = KvImport_GetModuleDict();
    KvObject *m = dict_get_item_string(modules, "unit_appended");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kvtest::repr(dict_get_item_string(module_get_dict(m), "seven")), "7");

    /* Out of the table and imported again: the copy, not the function. */
    ASSERT_EQ(dict_del_item_string(modules, "unit_appended"), 0);
    ObjRef again(KvImport_ImportByName("unit_appended"));
    ASSERT_TRUE(again) << kvtest::take_error();
    // Still 1: the module came back with its "seven" entry although the function did not run
    // again.
    EXPECT_EQ(unit_inits, 1);
    EXPECT_EQ(kvtest::repr(dict_get_item_string(module_get_dict(again.get()), "seven")), "7");

    // A row with a null function names a module that cannot be initialised this way.
    EXPECT_EQ(KvImport_InitBuiltin("unit_internal"), -1);
    EXPECT_EQ(kvtest::take_error(), "ImportError: Cannot re-init internal module unit_internal");
    EXPECT_EQ(KvImport_InitBuiltin("unit_nowhere"), 0);
    EXPECT_EQ(kvtest::take_error(), "");
    KvImport_Fini();
}

TEST(BuiltinTable, ExtensionCopyNeedsTheModuleLoaded) {
    EXPECT_EQ(_KvImport_FixupExtension("unit_not_loaded", "key"), nullptr);
    EXPECT_EQ(kvtest::take_error(),
              "SystemError: _KvImport_FixupExtension: module unit_not_loaded not loaded");
    // A missing copy gives null without an error, unlike the call above, so a caller can go on to
    // other ways of importing.
    EXPECT_EQ(KvImport_ReuseExtension("unit_not_loaded", "no such key"), nullptr);
    EXPECT_EQ(kvtest::take_error(), "");
    KvImport_Fini();
}
