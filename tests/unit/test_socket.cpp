/* The _socket module when the socket layer cannot start: a script cannot
 * make the start-up fail, so the test hook of the layer does, and the
 * module's initialisation must fail with the ImportError for that code and
 * create no module. */
#include "kv_test_env.h"
#include "platform/net.h"

extern "C" void init_socket(void);

using kvtest::take_error;

#ifdef KV_DEBUG_HOOKS
TEST(SocketModule, StartupFailureIsImportError) {
    struct Case {
        int code;
        const char *error;
    };
    const Case cases[] = {
        {10091, "ImportError: WSAStartup failed: network not ready"},
        {10092, "ImportError: WSAStartup failed: requested version not supported"},
        {10022, "ImportError: WSAStartup failed: requested version not supported"},
        {10067, "ImportError: WSAStartup failed: error code 10067"},
        {-3, "ImportError: WSAStartup failed: error code -3"},
    };
    KvObject *modules = KvImport_GetModuleDict();
    for (const Case &c : cases) {
        (void)dict_del_item_string(modules, "_socket");
        KvErr_Discard();
        kv_net_debug_startup_error = c.code;
        init_socket();
        EXPECT_EQ(take_error(), c.error) << c.code;
        EXPECT_EQ(dict_get_item_string(modules, "_socket"), nullptr) << c.code;
    }
    /* Without the hook the layer starts and the module is made. */
    init_socket();
    EXPECT_EQ(take_error(), "");
    EXPECT_NE(dict_get_item_string(modules, "_socket"), nullptr);
}
#endif

TEST(SocketLayer, StartupRefusesOtherVersions) {
    EXPECT_EQ(kv_net_startup(0x0202), KV_WSAVERNOTSUPPORTED);
    EXPECT_EQ(kv_net_startup(0x0100), KV_WSAVERNOTSUPPORTED);
    ASSERT_EQ(kv_net_startup(0x0101), 0);
    EXPECT_EQ(kv_net_cleanup(), 0);
}

/* A descriptor set holds 64 handles, ignores further ones and duplicates. */
TEST(SocketLayer, DescriptorSetHoldsSixtyFour) {
    KvFdSet set;
    kv_fd_zero(&set);
    for (int i = 0; i < 100; i++)
        kv_fd_set(i, &set);
    kv_fd_set(3, &set);
    EXPECT_EQ(set.count, 64u);
    EXPECT_TRUE(kv_fd_isset(63, &set));
    EXPECT_FALSE(kv_fd_isset(64, &set));
}
