/*
 * Tests an object store on SQLite whose changes climb a chain of contexts: a thread's context
 * saves into the main one, main into the root, and the root into the file. The fixture opens a new
 * store in a temporary folder for a test, node() adds pending objects and commit() takes them
 * through the three saves. fileCount() looks at the file through its own read-only connection,
 * which separates what is on disk from what contexts merely hold. Work on a thread context runs in
 * onThread(), whose join puts the steps of different threads in a fixed order.
 */
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Store.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

using namespace zt::objectstore;

namespace {

// A model shaped like the item tree: a node hierarchy with a cascading
// child set, a cache record and an upload record owned by their node.
std::shared_ptr<Model> makeModel(int version) {
    auto m = std::make_shared<Model>(version);
    EntityDesc node{QStringLiteral("Node"), {}, {}, {}, {}};
    node.attributes = {{QStringLiteral("name"), AttributeType::Text, true, {}},
                       {QStringLiteral("size"), AttributeType::Integer, false, {}},
                       {QStringLiteral("isDir"), AttributeType::Boolean, true, {}},
                       {QStringLiteral("state"), AttributeType::Integer, true, {}}};
    // Version 2 differs by a new column on an existing entity and, further down, by a new entity,
    // so the migration test covers both kinds of change.
    if (version >= 2) node.attributes.append({QStringLiteral("extra"), AttributeType::Text, false, {}});
    // Links come in inverse pairs. Cascade sits on the owning side and Nullify on the other, so a
    // delete runs down the tree but not up. The side that points to the owner has true in its last
    // field; parent is such a side, and the SQL in the tests reads it as a column of Node.
    node.relationships = {
        {QStringLiteral("child"), QStringLiteral("Node"), QStringLiteral("parent"), true, DeleteRule::Cascade, false},
        {QStringLiteral("parent"), QStringLiteral("Node"), QStringLiteral("child"), false, DeleteRule::Nullify, true},
        {QStringLiteral("cache"), QStringLiteral("Cache"), QStringLiteral("node"), false, DeleteRule::Cascade, false},
        {QStringLiteral("upload"), QStringLiteral("Upload"), QStringLiteral("node"), false, DeleteRule::Cascade, false}};
    m->addEntity(node);
    // Folder has Node as its super-entity, so it takes the name and the links from there, and a
    // fetch for Node finds folders too unless sub-entities are excluded.
    EntityDesc folder{QStringLiteral("Folder"), QStringLiteral("Node"), {}, {}, {}};
    folder.attributes = {{QStringLiteral("label"), AttributeType::Text, false, {}}};
    m->addEntity(folder);
    EntityDesc cache{QStringLiteral("Cache"), {}, {}, {}, {}};
    cache.attributes = {{QStringLiteral("bitmap"), AttributeType::Text, false, {}}};
    cache.relationships = {{QStringLiteral("node"), QStringLiteral("Node"), QStringLiteral("cache"), false, DeleteRule::Nullify, true}};
    m->addEntity(cache);
    EntityDesc upload{QStringLiteral("Upload"), {}, {}, {}, {}};
    // The default of 0 means that a new Upload meets the first condition of the WAIT template
    // without being touched.
    upload.attributes = {{QStringLiteral("status"), AttributeType::Integer, true, QVariant(0)}};
    upload.relationships = {{QStringLiteral("node"), QStringLiteral("Node"), QStringLiteral("upload"), false, DeleteRule::Nullify, true}};
    m->addEntity(upload);
    if (version >= 2) {
        EntityDesc note{QStringLiteral("Note"), {}, {}, {}, {}};
        note.attributes = {{QStringLiteral("text"), AttributeType::Text, false, {}}};
        m->addEntity(note);
    }
    FetchRequest wait(QStringLiteral("Upload"),
                      Predicate::equal(QStringLiteral("status"), 0) && Predicate::notNil(QStringLiteral("node")));
    m->addFetchTemplate(QStringLiteral("WAIT"), wait);
    QString err;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(m->finalize(&err)) << err.toStdString();
    return m;
}

// A second connection to the file, as an outside observer of what is on disk.
qint64 fileCount(const QString& path, const QString& sql, const QString& bind = {}) {
    sqlite3* db = nullptr;
    // Stays at -1 if the file cannot be opened, the statement does not compile or there is no row,
    // so a failure is not mistaken for a count of 0.
    qint64 n = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
            QByteArray b = bind.toUtf8();
            // A null string means that the statement has no parameter; an empty one that is not
            // null would still be bound.
            if (!bind.isNull()) sqlite3_bind_text(st, 1, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    // Also runs after a failed open, since SQLite usually hands out a handle even then and it has
    // to be closed.
    sqlite3_close(db);
    return n;
}

qint64 nodesNamed(const QString& path, const QString& name) {
    return fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE name = ?"), name);
}

// The order runs from the child to the root, because a save moves changes up by one step. If c is
// the main context it is saved twice, and the second save finds nothing to do. A failed ASSERT
// leaves just this helper, and the calling test goes on.
void commit(Store& s, Context& c) {
    ASSERT_TRUE(c.save());
    ASSERT_TRUE(s.mainContext().save());
    ASSERT_TRUE(s.rootContext().save());
}

// Runs fn on a fresh thread and waits for it.
void onThread(const std::function<void()>& fn) {
    // Contexts are chosen by the calling thread, so the code in fn works with a thread context and
    // not with the main one. After the join its results can be read by the caller.
    std::thread t(fn);
    t.join();
}

QStringList names(const QList<ObjectPtr>& objects) {
    QStringList out;
    for (const auto& o : objects) out << o->value(QStringLiteral("name")).toString();
    return out;
}

class ObjectStoreTest : public ::testing::Test {
protected:
    // open() returns an error that converts to true on failure, hence ASSERT_FALSE. The COREDATA
    // folder does not exist at this point, so open() has to create it.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("COREDATA/STORE.sqlite"));
        store = std::make_unique<Store>(makeModel(1));
        ASSERT_FALSE(store->open(path));
    }
    // Leaves the object as an unsaved insert in c; the caller decides when to commit. Without a
    // parent the node is a root.
    ObjectPtr node(Context& c, const QString& name, const ObjectPtr& parent = {}, const QString& entity = QStringLiteral("Node")) {
        ObjectPtr o = c.insertObject(entity);
        o->setValue(QStringLiteral("name"), name);
        if (parent) o->setToOne(QStringLiteral("parent"), parent);
        return o;
    }
    // Declared before the store, so that on destruction the store closes its file first and the
    // folder is removed after that.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<Store> store;
};

TEST_F(ObjectStoreTest, ThreadRuleGivesOneContextPerThreadForever) {
    EXPECT_EQ(&store->contextForCurrentThread(), &store->mainContext());
    Context *a1 = nullptr, *a2 = nullptr, *b = nullptr, *later = nullptr;
    onThread([&] {
        a1 = &store->contextForCurrentThread();
        a2 = &store->contextForCurrentThread();
    });
    onThread([&] { b = &store->contextForCurrentThread(); });
    // This thread starts after the others have ended, so the system may give it a thread id that
    // was used before. It must still get a context of its own and not inherit an old one.
    onThread([&] { later = &store->contextForCurrentThread(); });
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_NE(later, a1);
    EXPECT_NE(later, b);
    for (Context* c : {a1, b, later}) {
        EXPECT_EQ(c->kind(), ContextKind::Thread);
        EXPECT_EQ(c->parent(), &store->mainContext());
    }
    EXPECT_EQ(store->mainContext().parent(), &store->rootContext());

    // Concurrent first calls: one context each, table consistent.
    const int before = store->threadContextCount();
    // Sized in advance, so the threads write to separate elements and the vector does not move
    // under them. The ready counter holds them back until all eight are running, which makes their
    // first calls overlap.
    std::vector<Context*> got(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < 8) std::this_thread::yield();
            got[i] = &store->contextForCurrentThread();
        });
    for (auto& t : threads) t.join();
    // Eight different pointers show that no two threads share a context; the count below shows
    // that none was created twice and left over.
    EXPECT_EQ(std::set<Context*>(got.begin(), got.end()).size(), 8u);
    EXPECT_EQ(store->threadContextCount(), before + 8);
}

// Instances nobody holds are dropped as a context reads many objects; held
// ones and those with transient values stay.
TEST_F(ObjectStoreTest, InstancesNobodyHoldsArePruned) {
    // The nodes are created and committed through the main context, so the thread context below
    // starts with no instances and has to read them itself.
    Context& m = store->mainContext();
    for (int i = 0; i < 20000; ++i) node(m, QStringLiteral("n%1").arg(i));
    commit(*store, m);
    onThread([&] {
        Context& t = store->contextForCurrentThread();
        ObjectPtr kept = t.fetch(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), QStringLiteral("n0")))).first();
        ObjectPtr marked = t.fetch(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), QStringLiteral("n1")))).first();
        marked->setTransientValue(QStringLiteral("seen"), true);
        const ObjectId markedId = marked->objectID();
        // From here on nobody holds the instance. Its transient value is not in the store and
        // would be lost with it, so that value has to keep it alive.
        marked.reset();
        for (int round = 0; round < 3; ++round) {
            qint64 n = 0;
            // The fetched list goes away when the loop ends, so between rounds the test itself
            // holds no instance other than kept.
            for (const ObjectPtr& o : t.fetch(FetchRequest(QStringLiteral("Node")))) n += o ? 1 : 0;
            EXPECT_EQ(n, 20000);
        }
        (void)t.fetch(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), QStringLiteral("n2"))));
        EXPECT_LT(t.instanceCount(), 20000u + 4096u);
        // The pointer must be the same one: a second instance for the same id would split the
        // changes made through either.
        EXPECT_EQ(t.object(kept->objectID()).get(), kept.get());
        EXPECT_EQ(t.object(markedId)->transientValue(QStringLiteral("seen")).toBool(), true);
    });
}

TEST_F(ObjectStoreTest, ChangesTravelTheCommitChainStepByStep) {
    Context* a = nullptr;
    Context* b = nullptr;
    ObjectId id;
    onThread([&] { b = &store->contextForCurrentThread(); });
    onThread([&] {
        a = &store->contextForCurrentThread();
        // The id is assigned on insertion and stays the same through the saves, so the other
        // contexts can be asked for it before anything is saved.
        id = node(*a, QStringLiteral("doc"))->objectID();
    });
    auto visibleIn = [&](Context& c) {
        // Asks in two ways, by id and by a fetch on the name, because a lookup and a query take
        // different paths and must agree.
        return c.object(id) != nullptr &&
               c.count(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), QStringLiteral("doc")))) == 1;
    };
    // Unsaved: only in A.
    EXPECT_TRUE(visibleIn(*a));
    EXPECT_FALSE(visibleIn(*b));
    EXPECT_FALSE(visibleIn(store->mainContext()));
    // A saved: main and the sibling see it; the file does not.
    ASSERT_TRUE(a->save());
    EXPECT_FALSE(a->hasChanges());
    // B has nothing pending and reads through its parent, so A's save into main is enough for B to
    // see the object.
    EXPECT_TRUE(visibleIn(*b));
    EXPECT_TRUE(visibleIn(store->mainContext()));
    EXPECT_FALSE(visibleIn(store->rootContext()));
    // The separate connection finds nothing, since neither main nor the root has been saved.
    EXPECT_EQ(nodesNamed(path, QStringLiteral("doc")), 0);
    // Main saved: in the root, still not in the file.
    ASSERT_TRUE(store->mainContext().save());
    EXPECT_TRUE(visibleIn(store->rootContext()));
    EXPECT_EQ(nodesNamed(path, QStringLiteral("doc")), 0);
    // Root saved: in the file.
    ASSERT_TRUE(store->rootContext().save());
    EXPECT_EQ(nodesNamed(path, QStringLiteral("doc")), 1);
    EXPECT_FALSE(store->rootContext().hasChanges());

    // Same id, one instance per context.
    ObjectPtr inA = a->object(id), inB = b->object(id);
    ASSERT_TRUE(inA && inB);
    // Two contexts must not share an instance, or an unsaved change in one would show in the
    // other; the id is what links them.
    EXPECT_NE(inA.get(), inB.get());
    EXPECT_EQ(inA->objectID(), inB->objectID());
    EXPECT_EQ(a->object(id).get(), inA.get());
    EXPECT_FALSE(inA->objectID().toString().isEmpty());
}

TEST_F(ObjectStoreTest, CommitWithoutChangesWritesNothing) {
    commit(*store, store->mainContext());
    const qint64 before = store->totalChanges();
    ObjectPtr o = node(store->mainContext(), QStringLiteral("x"));
    commit(*store, store->mainContext());
    // One insert raises the counter by exactly one, so a save writes no extra rows beside the
    // object itself.
    EXPECT_EQ(store->totalChanges(), before + 1);
    o->setValue(QStringLiteral("name"), QStringLiteral("x"));  // same value: no change
    EXPECT_FALSE(store->mainContext().hasChanges());
    commit(*store, store->mainContext());
    EXPECT_EQ(store->totalChanges(), before + 1);
}

TEST_F(ObjectStoreTest, StaleSiblingSavesOnlyWhatItChanged) {
    ObjectId id = node(store->mainContext(), QStringLiteral("f"))->objectID();
    store->mainContext().object(id)->setValue(QStringLiteral("size"), 10);
    commit(*store, store->mainContext());
    Context *a = nullptr, *b = nullptr;
    // Held from the first thread block to the end, so B goes on with an instance it read before A
    // committed.
    ObjectPtr inB;
    onThread([&] {
        b = &store->contextForCurrentThread();
        inB = b->object(id);
        (void)inB->integer(QStringLiteral("size"));  // B has read the object
    });
    onThread([&] {
        a = &store->contextForCurrentThread();
        a->object(id)->setValue(QStringLiteral("state"), 2);
        commit(*store, *a);
    });
    // B read the object before A set state to 2. The save must carry size alone; writing back the
    // whole object would undo A's change.
    inB->setValue(QStringLiteral("size"), 99);
    commit(*store, *b);
    // Both values have to be in one row: state from A and size from B.
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE state = 2 AND size = 99")), 1);
    EXPECT_EQ(store->mainContext().object(id)->integerOrZero(QStringLiteral("state")), 2);
}

// A set to the value the parent sees is no change, also on an object the
// context has changed already, so it cannot turn back a newer commit.
TEST_F(ObjectStoreTest, SameValueSetKeepsAnotherThreadsNewerCommit) {
    ObjectId id = node(store->mainContext(), QStringLiteral("f"))->objectID();
    store->mainContext().object(id)->setValue(QStringLiteral("size"), 10);
    commit(*store, store->mainContext());
    Context* a = nullptr;
    ObjectPtr inA;
    onThread([&] {
        a = &store->contextForCurrentThread();
        inA = a->object(id);
        inA->setValue(QStringLiteral("state"), 1);  // a real change first
        inA->setValue(QStringLiteral("size"), 10);  // then the value already there
    });
    onThread([&] {
        Context& b = store->contextForCurrentThread();
        b.object(id)->setValue(QStringLiteral("size"), 20);
        commit(*store, b);
    });
    // A's save carries state but not size, because 10 equalled the parent's value when it was set.
    // Had it been recorded as a change, this save would put 10 over the 20 committed by B.
    commit(*store, *a);
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE state = 1 AND size = 20")), 1);
    EXPECT_EQ(store->mainContext().object(id)->integerOrZero(QStringLiteral("size")), 20);

    // Set away and back: nothing is left to save.
    inA->setValue(QStringLiteral("size"), 30);
    EXPECT_TRUE(a->hasChanges());
    inA->setValue(QStringLiteral("size"), 20);
    EXPECT_FALSE(a->hasChanges());
    EXPECT_FALSE(inA->hasChanges());
}

// Fetches in a context holding many deletes and unrelated changes answer
// from the file without those, and with them where they matter.
TEST_F(ObjectStoreTest, FetchAmidManyPendingDeletesAndChanges) {
    Context& m = store->mainContext();
    ObjectPtr dir = node(m, QStringLiteral("dir"));
    for (int i = 0; i < 300; ++i) node(m, QStringLiteral("n%1").arg(i), dir)->setValue(QStringLiteral("size"), i);
    commit(*store, m);
    onThread([&] {
        Context& t = store->contextForCurrentThread();
        const QList<ObjectPtr> kids = t.object(dir->objectID())->toMany(QStringLiteral("child"));
        ASSERT_EQ(kids.size(), 300);
        // Splits the 300 children into three groups of 100: n0, n3 and so on are deleted, n1, n4
        // and so on get a new state, and the rest stay as they are. That leaves 200 children.
        for (int i = 0; i < 300; ++i) {
            if (i % 3 == 0) t.deleteObject(kids[i]);
            if (i % 3 == 1) kids[i]->setValue(QStringLiteral("state"), 7);
        }
        EXPECT_EQ(t.object(dir->objectID())->toMany(QStringLiteral("child")).size(), 200);
        const auto byName = [&](const QString& n, int limit) {
            FetchRequest r(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), n));
            r.fetchLimit = limit;
            return t.fetch(r).size();
        };
        // The row for n0 is still in the file, but it is deleted in this context and must not come
        // back through the fetch.
        EXPECT_EQ(byName(QStringLiteral("n0"), 1), 0);
        EXPECT_EQ(byName(QStringLiteral("n1"), 1), 1);
        EXPECT_EQ(t.count(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("state"), 7))), 100);
        // In order of size the file begins with n0, n1, n2. As n0 is deleted here, a limit of 2
        // applied to the file alone would find n0 and n1 and leave one result; the fetch has to
        // read on and give n1 and n2.
        FetchRequest firstTwo(QStringLiteral("Node"), Predicate::equalObject(QStringLiteral("parent"), dir->objectID()));
        firstTwo.sortDescriptors = {{QStringLiteral("size"), true}};
        firstTwo.fetchLimit = 2;
        EXPECT_EQ(names(t.fetch(firstTwo)), (QStringList{"n1", "n2"}));
        // The 200 remaining children and the folder itself.
        EXPECT_EQ(t.count(FetchRequest(QStringLiteral("Node"))), 201);
    });
}

TEST_F(ObjectStoreTest, DeleteCascadesThroughChildrenAndOwnedRecords) {
    Context& m = store->mainContext();
    ObjectPtr top = node(m, QStringLiteral("top"), {}, QStringLiteral("Folder"));
    ObjectPtr mid = node(m, QStringLiteral("mid"), top, QStringLiteral("Folder"));
    ObjectPtr leaf = node(m, QStringLiteral("leaf"), mid);
    ObjectPtr other = node(m, QStringLiteral("other"));
    ObjectPtr cache = m.insertObject(QStringLiteral("Cache"));
    // The link is set from the owner here and from the record for the upload below, so both
    // directions are covered; the checks after the commit read them from the opposite end.
    leaf->setToOne(QStringLiteral("cache"), cache);
    ObjectPtr upload = m.insertObject(QStringLiteral("Upload"));
    upload->setToOne(QStringLiteral("node"), leaf);
    ObjectPtr otherCache = m.insertObject(QStringLiteral("Cache"));
    otherCache->setToOne(QStringLiteral("node"), other);
    commit(*store, m);
    EXPECT_EQ(names(top->toMany(QStringLiteral("child"))), QStringList{QStringLiteral("mid")});
    EXPECT_EQ(cache->toOne(QStringLiteral("node")), leaf);
    EXPECT_EQ(leaf->toOne(QStringLiteral("upload")), upload);

    Context* t = nullptr;
    onThread([&] {
        t = &store->contextForCurrentThread();
        // Deleting top takes mid and leaf through the child links, and the cache and upload
        // through leaf. The unrelated node and its cache stay, which gives the counts of 1, 1 and
        // 0 in the file.
        t->deleteObject(t->object(top->objectID()));
        // Asks for the cascade to be worked out now, so that the lookups below see its effect
        // before a save.
        t->processPendingChanges();
        for (ObjectPtr o : {mid, leaf, cache, upload}) EXPECT_EQ(t->object(o->objectID()), nullptr);
        EXPECT_NE(t->object(other->objectID()), nullptr);
        commit(*store, *t);
    });
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\"")), 1);
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Cache\"")), 1);
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Upload\"")), 0);
    // The main context's instances read as deleted, safely.
    EXPECT_TRUE(leaf->isDeleted());
    EXPECT_TRUE(leaf->value(QStringLiteral("name")).isNull());
    EXPECT_EQ(leaf->toOne(QStringLiteral("parent")), nullptr);
    upload->setValue(QStringLiteral("status"), 3);  // dropped, no crash
    EXPECT_FALSE(m.hasChanges());

    // Nullify: deleting a record clears its owner's link only.
    m.deleteObject(otherCache);
    EXPECT_EQ(other->toOne(QStringLiteral("cache")), nullptr);
    EXPECT_FALSE(other->isDeleted());
}

TEST_F(ObjectStoreTest, DeleteInOneContextDoesNotPoisonTheOther) {
    Context& m = store->mainContext();
    ObjectId x = node(m, QStringLiteral("x"))->objectID();
    ObjectId y = node(m, QStringLiteral("y"))->objectID();
    ObjectId dir = node(m, QStringLiteral("dir"))->objectID();
    commit(*store, m);
    Context *a = nullptr, *b = nullptr;
    ObjectId orphan;
    onThread([&] {
        b = &store->contextForCurrentThread();
        // B now holds three pending changes: one on x, one on y and an insert under dir. A then
        // deletes x and dir, so B's save meets a vanished object, an untouched one and a vanished
        // parent.
        b->object(x)->setValue(QStringLiteral("size"), 5);
        b->object(y)->setValue(QStringLiteral("size"), 6);
        orphan = node(*b, QStringLiteral("orphan"), b->object(dir))->objectID();
    });
    onThread([&] {
        a = &store->contextForCurrentThread();
        a->deleteObject(a->object(x));
        a->deleteObject(a->object(dir));
        commit(*store, *a);
    });
    zt::log::CaptureSink sink;
    // The save must succeed as a whole: the change to x is dropped with a log entry, while the
    // change to y and the new node go through.
    commit(*store, *b);
    EXPECT_TRUE(sink.contains(QStringLiteral("deleted elsewhere")));
    // The dropped change must not stay pending, or it would come up again at the next save.
    EXPECT_FALSE(b->hasChanges());
    EXPECT_EQ(nodesNamed(path, QStringLiteral("x")), 0);
    // The query selects the value and not a count, so fileCount() returns the size itself.
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT size FROM \"Node\" WHERE name = 'y'")), 6);
    // The insert under the vanished folder is kept, with no parent.
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE name = 'orphan' AND parent IS NULL")), 1);
    // Later changes from B still arrive.
    b->object(y)->setValue(QStringLiteral("size"), 7);
    commit(*store, *b);
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT size FROM \"Node\" WHERE name = 'y'")), 7);
    EXPECT_NE(b->object(orphan), nullptr);
}

TEST_F(ObjectStoreTest, FetchSeesStorePlusPendingChangesOfTheChain) {
    Context& m = store->mainContext();
    // The committed start: folder d1 with f1, f2 and f3 in it, whose states are 2, 3 and 4, and an
    // upload for f1.
    ObjectPtr d1 = node(m, QStringLiteral("d1"), {}, QStringLiteral("Folder"));
    d1->setValue(QStringLiteral("isDir"), true);
    ObjectPtr f1 = node(m, QStringLiteral("f1"), d1);
    f1->setValue(QStringLiteral("state"), 2);
    ObjectPtr f2 = node(m, QStringLiteral("f2"), d1);
    f2->setValue(QStringLiteral("state"), 3);
    ObjectPtr f3 = node(m, QStringLiteral("f3"), d1);
    f3->setValue(QStringLiteral("state"), 4);
    ObjectPtr up = m.insertObject(QStringLiteral("Upload"));
    up->setToOne(QStringLiteral("node"), f1);
    commit(*store, m);

    onThread([&] {
        Context& t = store->contextForCurrentThread();
        // Pending in main: f2 becomes uploading; pending here: f3 deleted, f4 inserted.
        m.object(f2->objectID())->setValue(QStringLiteral("state"), 2);
        t.deleteObject(t.object(f3->objectID()));
        ObjectPtr f4 = t.insertObject(QStringLiteral("Node"));
        f4->setValue(QStringLiteral("name"), QStringLiteral("f4"));
        f4->setValue(QStringLiteral("state"), 4);
        f4->setToOne(QStringLiteral("parent"), t.object(d1->objectID()));
        ObjectPtr up4 = t.insertObject(QStringLiteral("Upload"));
        // Status 1 keeps this upload out of the WAIT template although it has a node, so just the
        // upload of f1 qualifies.
        up4->setValue(QStringLiteral("status"), 1);
        up4->setToOne(QStringLiteral("node"), f4);
        t.object(f1->objectID())->setValue(QStringLiteral("size"), 7);

        const QString st = QStringLiteral("state");
        auto sortByName = QList<SortDescriptor>{{QStringLiteral("name"), true}};
        struct Case {
            const char* what;
            FetchRequest request;
            QStringList expected;
        };
        // An empty sort list is replaced by order of name, which makes the results comparable as
        // lists. A limit of 0 means no limit.
        auto req = [&](const QString& e, Predicate p, bool sub = true, QList<SortDescriptor> s = {}, int limit = 0) {
            FetchRequest r(e, std::move(p));
            r.includesSubentities = sub;
            r.sortDescriptors = s.isEmpty() ? sortByName : s;
            r.fetchLimit = limit;
            return r;
        };
        // What the thread context should see: d1, f1 with state 2 and size 7, f2 with state 2 from
        // main's unsaved change, and the new f4 with state 4; f3 is deleted. State 3 therefore
        // finds nothing, although f2 still has it in the file. A comparison with a missing value
        // does not match, so asking for a size other than 7 also finds nothing.
        std::vector<Case> cases = {
            {"all with sub-entities", req(QStringLiteral("Node"), {}), {"d1", "f1", "f2", "f4"}},
            {"exact entity only", req(QStringLiteral("Node"), {}, false), {"f1", "f2", "f4"}},
            {"sub-entity", req(QStringLiteral("Folder"), {}), {"d1"}},
            {"pending update now matches", req(QStringLiteral("Node"), Predicate::equal(st, 2)), {"f1", "f2"}},
            {"pending update no longer matches", req(QStringLiteral("Node"), Predicate::equal(st, 3)), {}},
            {"or with pending insert and delete",
             req(QStringLiteral("Node"), Predicate::equal(st, 2) || Predicate::equal(st, 4)), {"f1", "f2", "f4"}},
            {"bool", req(QStringLiteral("Node"), Predicate::equal(QStringLiteral("isDir"), true)), {"d1"}},
            {"nil attribute", req(QStringLiteral("Node"), Predicate::isNil(QStringLiteral("size"))), {"d1", "f2", "f4"}},
            {"!= skips nil", req(QStringLiteral("Node"), Predicate::notEqual(QStringLiteral("size"), 7)), {}},
            {"link stored here", req(QStringLiteral("Node"), Predicate::equalObject(QStringLiteral("parent"), d1->objectID())),
             {"f1", "f2", "f4"}},
            {"link stored over there, pending insert",
             req(QStringLiteral("Node"), Predicate::notNil(QStringLiteral("upload"))), {"f1", "f4"}},
            {"and with link",
             req(QStringLiteral("Node"), (Predicate::equal(st, 2) || Predicate::equal(st, 4)) &&
                                            Predicate::equal(QStringLiteral("isDir"), QVariant()) &&
                                            Predicate::notNil(QStringLiteral("upload"))),
             {"f1", "f4"}},
            {"descending with limit", req(QStringLiteral("Node"), {}, true, {{QStringLiteral("name"), false}}, 2), {"f4", "f2"}},
            {"value with quote is bound", req(QStringLiteral("Node"), Predicate::equal(QStringLiteral("name"), QStringLiteral("x' OR 1=1 --"))), {}},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(names(t.fetch(c.request)), c.expected) << c.what;
            // count() takes the limit into account as well: the descending case expects 2, not 4.
            EXPECT_EQ(t.count(c.request), c.expected.size()) << c.what;
        }
        // The template: waiting uploads that still have their node.
        auto wait = store->model().fetchRequestTemplate(QStringLiteral("WAIT"));
        ASSERT_TRUE(wait.has_value());
        // Changes the local copy of the template, here the limit.
        wait->fetchLimit = 5;
        QList<ObjectPtr> waiting = t.fetch(*wait);
        ASSERT_EQ(waiting.size(), 1);
        EXPECT_EQ(waiting[0]->toOne(QStringLiteral("node"))->value(QStringLiteral("name")).toString(), QStringLiteral("f1"));
        // Children in insertion order, with pending changes.
        EXPECT_EQ(names(t.object(d1->objectID())->toMany(QStringLiteral("child"))), (QStringList{"f1", "f2", "f4"}));
        // A bad key is an error, not a crash.
        zt::Error err;
        // The unknown attribute is reported through err and gives an empty list; the next fetch
        // shows that an unknown entity gives an empty list too.
        EXPECT_TRUE(t.fetch(FetchRequest(QStringLiteral("Node"), Predicate::equal(QStringLiteral("nope"), 1)), &err).isEmpty());
        EXPECT_TRUE(err);
        EXPECT_TRUE(t.fetch(FetchRequest(QStringLiteral("Nope")), &err).isEmpty());
        // Main does not see the thread's pending changes.
        EXPECT_EQ(names(m.fetch(req(QStringLiteral("Node"), {}))), (QStringList{"d1", "f1", "f2", "f3"}));
    });
}

TEST_F(ObjectStoreTest, TransientValuesSurviveRefreshAndStayPerContext) {
    Context& m = store->mainContext();
    ObjectPtr o = node(m, QStringLiteral("t"));
    commit(*store, m);
    o->setTransientValue(QStringLiteral("ifDownload"), true);
    o->setValue(QStringLiteral("size"), 3);
    // With true the pending changes are merged over the refreshed values, so the unsaved size of 3
    // survives.
    m.refresh(o, true);
    EXPECT_TRUE(o->transientValue(QStringLiteral("ifDownload")).toBool());
    EXPECT_EQ(o->integerOrZero(QStringLiteral("size")), 3);
    onThread([&] {
        Context& t = store->contextForCurrentThread();
        ObjectPtr mine = t.object(o->objectID());
        // The same object in another context: the transient value set in main must not have
        // travelled with the commit.
        EXPECT_FALSE(mine->transientValue(QStringLiteral("ifDownload")).isValid());
        mine->setValue(QStringLiteral("state"), 5);
        commit(*store, t);
    });
    // The thread has committed state 5 in the meantime; the refresh brings it in and leaves the
    // transient value alone.
    m.refresh(o, true);
    EXPECT_EQ(o->integerOrZero(QStringLiteral("state")), 5);
    EXPECT_TRUE(o->transientValue(QStringLiteral("ifDownload")).toBool());
    // Without merge the context's own changes go; the saved value and the
    // transient value stay.
    o->setValue(QStringLiteral("state"), 1);
    // With false the pending 1 is thrown away, and the object shows the committed 5 again.
    m.refresh(o, false);
    EXPECT_EQ(o->integerOrZero(QStringLiteral("state")), 5);
    EXPECT_TRUE(o->transientValue(QStringLiteral("ifDownload")).toBool());
}

TEST_F(ObjectStoreTest, OlderSchemaMigratesInPlace) {
    node(store->mainContext(), QStringLiteral("old"));
    commit(*store, store->mainContext());
    // Stands for a restart: the old store goes away completely before one with the newer model
    // opens the same file.
    store.reset();
    store = std::make_unique<Store>(makeModel(2));
    ASSERT_FALSE(store->open(path));
    QList<ObjectPtr> all = store->mainContext().fetch(FetchRequest(QStringLiteral("Node")));
    ASSERT_EQ(names(all), QStringList{QStringLiteral("old")});
    // A row from before the migration has no value in the new column; it reads as nil and not as
    // an empty string.
    EXPECT_FALSE(all[0]->text(QStringLiteral("extra")).has_value());
    all[0]->setValue(QStringLiteral("extra"), QStringLiteral("new"));
    store->mainContext().insertObject(QStringLiteral("Note"))->setValue(QStringLiteral("text"), QStringLiteral("n"));
    // New ids continue after the old ones.
    ObjectPtr second = node(store->mainContext(), QStringLiteral("second"));
    // The numbering has to pick up from what is in the file, or the new node would take the key of
    // an existing one.
    EXPECT_GT(second->objectID().pk, all[0]->objectID().pk);
    commit(*store, store->mainContext());
    // The model version is kept in SQLite's user_version, so it can be read without knowing the
    // schema.
    EXPECT_EQ(fileCount(path, QStringLiteral("PRAGMA user_version")), 2);
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE extra = 'new'")), 1);

    // Back to the older model: the newer store is incompatible and untouched.
    store.reset();
    store = std::make_unique<Store>(makeModel(1));
    zt::Error e = store->open(path);
    EXPECT_TRUE(Store::isCorruptOrIncompatible(e)) << e.toString().toStdString();
    // Both nodes are still there, so the refused open has neither emptied nor rebuilt the file.
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\"")), 2);
}

TEST_F(ObjectStoreTest, CorruptFileIsReportedAndItsFilesRemovable) {
    store.reset();
    QDir(dir.path()).mkpath(QStringLiteral("COREDATA/sub"));
    // A mix of files that belong to STORE.sqlite, one of them in a subfolder, and others that do
    // not. Removal must tell them apart by more than a common beginning of the name.
    for (const QString& name : {QStringLiteral("STORE.sqlite"), QStringLiteral("STORE.sqlite-wal"),
                                QStringLiteral("STORE.sqlite-shm"), QStringLiteral("sub/STORE.sqlite-journal"),
                                QStringLiteral("OTHER.sqlite"), QStringLiteral("STORE2.sqlite"),
                                QStringLiteral("STORE2.sqlite-wal"), QStringLiteral("sub/STORE2.sqlite")}) {
        QFile f(dir.filePath(QStringLiteral("COREDATA/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 8192 bytes of x do not begin with the header of an SQLite database, so the file is
        // recognised as broken.
        f.write(QByteArray(8192, 'x'));
    }
    store = std::make_unique<Store>(makeModel(1));
    zt::Error e = store->open(path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code(), kStoreErrorCorrupt) << e.toString().toStdString();
    EXPECT_FALSE(store->isOpen());
    // Without a store the contexts still work: fetches are empty, saves fail softly.
    EXPECT_TRUE(store->mainContext().fetch(FetchRequest(QStringLiteral("Node"))).isEmpty());
    node(store->mainContext(), QStringLiteral("mem"));
    // This save goes up to the root in memory and needs no file; the root's save does need one and
    // so reports failure.
    EXPECT_TRUE(store->mainContext().save());
    EXPECT_FALSE(store->rootContext().save());

    QString copy;
    // The copy has to be made before the files are removed, and the removal must then leave it
    // alone, as checked further down.
    ASSERT_TRUE(Store::keepBrokenCopy(path, &copy, nullptr));
    EXPECT_TRUE(QFileInfo(copy).fileName().startsWith(QStringLiteral("broken-STORE-")));
    ASSERT_TRUE(Store::removeStoreFiles(path, nullptr));
    QDir cd(dir.filePath(QStringLiteral("COREDATA")));
    EXPECT_FALSE(cd.exists(QStringLiteral("STORE.sqlite")));
    EXPECT_FALSE(cd.exists(QStringLiteral("STORE.sqlite-wal")));
    EXPECT_FALSE(cd.exists(QStringLiteral("STORE.sqlite-shm")));
    EXPECT_FALSE(cd.exists(QStringLiteral("sub/STORE.sqlite-journal")));
    EXPECT_TRUE(cd.exists(QStringLiteral("OTHER.sqlite")));
    // Another store whose name merely begins with this one's is not a companion.
    for (const char* kept : {"STORE2.sqlite", "STORE2.sqlite-wal", "sub/STORE2.sqlite"})
        EXPECT_TRUE(cd.exists(QString::fromLatin1(kept))) << kept;
    EXPECT_TRUE(QFile::exists(copy));
    // With the broken files gone, the same Store object can open the path again and start with a
    // new file.
    EXPECT_FALSE(store->open(path));
}

TEST_F(ObjectStoreTest, TransientOpenFailuresAreNotCorruption) {
    store.reset();
    // A folder in the way of the file, a store locked by another writer, and
    // (when not root) a folder we may not read.
    struct Case {
        const char* what;
        std::function<QString()> setUp;
    };
    // Stays null until the locking case has run. It is kept out here because the lock has to last
    // while the store tries to open.
    sqlite3* locker = nullptr;
    std::vector<Case> cases = {
        {"store path is a folder",
         [&] {
             QString p = dir.filePath(QStringLiteral("A/X.sqlite"));
             QDir().mkpath(p);
             return p;
         }},
        {"store folder is a file",
         [&] {
             // B is a plain file, so no folder can be made for the database inside it.
             QFile f(dir.filePath(QStringLiteral("B")));
             f.open(QIODevice::WriteOnly);
             return dir.filePath(QStringLiteral("B/X.sqlite"));
         }},
        {"locked by another connection",
         [&] {
             QString p = dir.filePath(QStringLiteral("C/X.sqlite"));
             QDir().mkpath(dir.filePath(QStringLiteral("C")));
             sqlite3_open(QFile::encodeName(p).constData(), &locker);
             // The transaction is left open on purpose: while it holds the exclusive lock, another
             // connection is told that the database is busy. The ROLLBACK after the loop ends it.
             sqlite3_exec(locker, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
             return p;
         }},
    };
    // Root ignores permission bits, so the open would succeed and the case would prove nothing.
    if (geteuid() != 0)
        cases.push_back({"folder without permission", [&] {
                             QString d = dir.filePath(QStringLiteral("D"));
                             QDir().mkpath(d);
                             QFile f(d + QStringLiteral("/X.sqlite"));
                             f.open(QIODevice::WriteOnly);
                             QFile::setPermissions(d, QFileDevice::Permissions());
                             return d + QStringLiteral("/X.sqlite");
                         }});
    for (const auto& c : cases) {
        QString p = c.setUp();
        Store s(makeModel(1));
        zt::Error e = s.open(p, StoreOptions{0});
        EXPECT_TRUE(e) << c.what;
        // An open error is expected in these cases, but it must not be classed as damage, because
        // the database itself may be fine once the obstacle is gone.
        EXPECT_FALSE(Store::isCorruptOrIncompatible(e)) << c.what << ": " << e.toString().toStdString();
    }
    if (locker) {
        sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(locker);
    }
    // Without its permissions back, the temporary folder could not be cleaned up. When running as
    // root D does not exist, and the call simply fails.
    QFile::setPermissions(dir.filePath(QStringLiteral("D")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(ObjectStoreTest, CrashDuringSaveKeepsTheLastCommittedSave) {
    // Closed before the fork, because an SQLite connection must not be carried over into a child
    // process.
    store.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child's exit code says how far it got: 2 if the open failed, 3 if the first save failed
    // and 4 if the second save returned. _exit() skips destructors and exit handlers, so nothing
    // is closed in an orderly way, much as in a crash.
    if (pid == 0) {
        Store s(makeModel(1));
        if (s.open(path)) _exit(2);
        // Works on the root context directly, so a single save reaches the file.
        Context& m = s.rootContext();
        m.insertObject(QStringLiteral("Node"))->setValue(QStringLiteral("name"), QStringLiteral("committed"));
        if (!m.save()) _exit(3);
        for (int i = 0; i < 500; ++i) m.insertObject(QStringLiteral("Node"))->setValue(QStringLiteral("name"), QStringLiteral("lost"));
        // Ends the process from inside save(), so exit code 0 proves that the hook ran. The 500
        // inserts are never committed, and SQLite discards them when the file is next opened.
        s.setBeforeCommitHook([] { _exit(0); });
        m.save();
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    store = std::make_unique<Store>(makeModel(1));
    ASSERT_FALSE(store->open(path));
    EXPECT_EQ(names(store->mainContext().fetch(FetchRequest(QStringLiteral("Node")))), QStringList{QStringLiteral("committed")});
}

TEST_F(ObjectStoreTest, EightThreadsCommitConcurrentlyWithoutDeadlock) {
    constexpr int kThreads = 8, kCommits = 1000;
    ObjectId shared = node(store->mainContext(), QStringLiteral("shared"))->objectID();
    commit(*store, store->mainContext());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Context& c = store->contextForCurrentThread();
            for (int i = 0; i < kCommits; ++i) {
                // Insert, link, change and save run as one block on the context, so the save
                // covers them together.
                c.performAndWait([&] {
                    ObjectPtr o = c.insertObject(QStringLiteral("Node"));
                    o->setValue(QStringLiteral("name"), QStringLiteral("t%1-%2").arg(t).arg(i));
                    o->setToOne(QStringLiteral("parent"), c.object(shared));
                    // All threads change this one object, which makes their saves meet on the same
                    // row and not just on separate inserts.
                    c.object(shared)->setValue(QStringLiteral("size"), i);
                    if (!c.save()) ++failures;
                });
                // Main and root are shared by the eight threads, so a save here may carry up what
                // another thread has put there, or find nothing left to do. Both count as success.
                if (!store->mainContext().save() || !store->rootContext().save()) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    // 8 x 1000 = 8000 nodes. The shared node has no parent and so is not counted.
    EXPECT_EQ(fileCount(path, QStringLiteral("SELECT COUNT(*) FROM \"Node\" WHERE parent IS NOT NULL")), kThreads * kCommits);
    EXPECT_EQ(store->mainContext().object(shared)->toMany(QStringLiteral("child")).size(), kThreads * kCommits);
}

}  // namespace

namespace {

// Values of other types are converted to the type of the attribute: the number 12 becomes the text
// "12" and the number 1 becomes true.
TEST_F(ObjectStoreTest, ValuesAreStoredByAttributeType) {
    Context& m = store->mainContext();
    ObjectPtr o = m.insertObject(QStringLiteral("Node"));
    EXPECT_FALSE(o->integer(QStringLiteral("size")).has_value());  // never written: nil
    EXPECT_EQ(o->integerOrZero(QStringLiteral("size")), 0);
    EXPECT_FALSE(o->booleanOrNo(QStringLiteral("isDir")));
    EXPECT_EQ(m.insertObject(QStringLiteral("Upload"))->integer(QStringLiteral("status")), 0);  // model default
    o->setValue(QStringLiteral("name"), 12);
    o->setValue(QStringLiteral("isDir"), 1);
    // The largest unsigned 64-bit value has all bits set, and as a signed 64-bit integer that is
    // -1, which is what comes back after reopening.
    o->setValue(QStringLiteral("size"), QVariant::fromValue(std::numeric_limits<quint64>::max()));
    commit(*store, m);
    // Reopening makes sure that the values checked below come from the file and not from objects
    // still in memory.
    store.reset();
    store = std::make_unique<Store>(makeModel(1));
    ASSERT_FALSE(store->open(path));
    QList<ObjectPtr> all = store->mainContext().fetch(FetchRequest(QStringLiteral("Node")));
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0]->value(QStringLiteral("name")), QVariant(QStringLiteral("12")));
    EXPECT_EQ(all[0]->value(QStringLiteral("isDir")), QVariant(true));
    EXPECT_EQ(all[0]->integer(QStringLiteral("size")), -1);
    // An unknown attribute reads as null, and on the next line an unknown entity gives no object;
    // neither ends in a crash.
    EXPECT_TRUE(all[0]->value(QStringLiteral("nope")).isNull());
    EXPECT_FALSE(store->mainContext().insertObject(QStringLiteral("Nope")));
}

}  // namespace
