/* Parse-tree nodes: creation, child arrays and release.
 *
 * The child array of a node grows in steps of three, so that the many nodes
 * with one to three children waste little.  Past KV_NODE_ROOM_STEPPED
 * children (a size the tree reaches only for very long statement lists) the
 * room doubles instead, which keeps building such a node linear. */
#include "kavra/node.h"

#include <limits.h>
#include <string.h>

#include "kavra/object.h"

/* Children up to which the array grows by three at a time. */
#define KV_NODE_ROOM_STEPPED 3072

int KvTree_ChildRoom(int n) {
    if (n <= 1) return n;
    if (n <= KV_NODE_ROOM_STEPPED) return (n + 2) / 3 * 3;
    int room = KV_NODE_ROOM_STEPPED;
    while (room < n)
        room = room > INT_MAX / 2 ? INT_MAX : room * 2;
    return room;
}

KvNode *KvTree_NewNode(int type) {
    KvNode *n = (KvNode *)kv_malloc(sizeof(KvNode));
    if (!n) return nullptr;
    n->type = (short)type;
    n->text = nullptr;
    n->line = 0;
    n->child_count = 0;
    n->children = nullptr;
    return n;
}

KvNode *KvTree_AddChild(KvNode *parent, int type, char *text, int line) {
    int count = parent->child_count;
    if (count == INT_MAX) return nullptr;
    int room = KvTree_ChildRoom(count);
    int needed = KvTree_ChildRoom(count + 1);
    if (needed > room) {
        KvNode *grown = (KvNode *)kv_realloc(parent->children, (size_t)needed * sizeof(KvNode));
        if (!grown) return nullptr;
        parent->children = grown;
    }
    KvNode *child = &parent->children[count];
    parent->child_count = count + 1;
    child->type = (short)type;
    child->text = text;
    child->line = line;
    child->child_count = 0;
    child->children = nullptr;
    return child;
}

/* Releases what a node holds, not the node itself.  The depth of a tree is
 * bounded by the parser's stack, so the recursion is too. */
static void free_children(KvNode *n) {
    for (int i = n->child_count - 1; i >= 0; i--)
        free_children(&n->children[i]);
    kv_free(n->children);
    kv_free(n->text);
}

void KvTree_Free(KvNode *n) {
    if (!n) return;
    free_children(n);
    kv_free(n);
}
