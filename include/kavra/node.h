/* Parse-tree nodes.
 *
 * A node is a token (type below 256, with a heap copy of its text) or a
 * nonterminal (type 256 and up, no text).  Children are stored by value in
 * one heap array per node; a node owns its text and its children, and
 * KvTree_Free releases a whole subtree.  A pointer to a child stays valid
 * until another child is added to the same parent. */
#ifndef KAVRA_NODE_H
#define KAVRA_NODE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvNode {
    short type;
    char *text;
    int line;
    int child_count;
    struct KvNode *children;
} KvNode;

/* A node with no text, line 0 and no children; null when out of memory. */
KvNode *KvTree_NewNode(int type);
/* Appends a child, taking over text (a kv_malloc block or null) on success;
 * returns the child, or null when out of memory (text is then still the
 * caller's). */
KvNode *KvTree_AddChild(KvNode *parent, int type, char *text, int line);
void KvTree_Free(KvNode *n);

/* The number of children the array of a node with n children has room for. */
int KvTree_ChildRoom(int n);

static inline int KvNode_Type(const KvNode *n) {
    return n->type;
}
static inline const char *KvNode_Text(const KvNode *n) {
    return n->text;
}
static inline int KvNode_Count(const KvNode *n) {
    return n->child_count;
}
static inline KvNode *KvNode_Child(const KvNode *n, int i) {
    return &n->children[i];
}
static inline KvNode *KvNode_Last(const KvNode *n) {
    return &n->children[n->child_count - 1];
}

#ifdef __cplusplus
}
#endif

#endif
