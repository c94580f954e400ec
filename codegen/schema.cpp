// The in-memory schema: creating and emptying a Schema, looking objects up by
// name, affinity of declared types, freeing tables, the run-time unlinking
// the DROP instructions ask for, resets, and loading from the master table.
#include "codegen/schema.h"

#include <cstring>

#include "codegen/parse_context.h"
#include "codegen/trigger.h"
#include "parse/parser.h"
#include "parse/tokenize.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe.h"

// ---- Schemas ---------------------------------------------------------------------

Schema *kavrel3SchemaGet(kavrel3 *db, Btree *btree) {
  // With a B-tree the record is shared by every connection on that file, and kavrel3SchemaFree is
  // handed over so that the B-tree can empty it. Without one the caller gets a private zeroed
  // record.
  Schema *schema = btree ? static_cast<Schema *>(kavrel3VdbeBtreeSchema(btree, sizeof(Schema), kavrel3SchemaFree))
                         : static_cast<Schema *>(kavrel3DbMallocZero(nullptr, sizeof(Schema)));
  if (!schema) {
    if (db) db->mallocFailed = 1;
    return nullptr;
  }
  // A zero fileFormat marks a record nobody has loaded yet. The test keeps a second connection to
  // a shared file from wiping hashes that are already filled. kavrel3InitOne later stores at least
  // 1 here.
  if (schema->fileFormat == 0) {
    kavrel3HashInit(&schema->tables, KAVREL_HASH_STRING, 0);
    kavrel3HashInit(&schema->indexes, KAVREL_HASH_STRING, 0);
    kavrel3HashInit(&schema->triggers, KAVREL_HASH_STRING, 0);
    // The trailing 1 makes this hash keep its own copy of each key. The name passed in lives
    // inside a ForeignKey, which can be freed while other keys to the same target are still
    // chained under the entry.
    kavrel3HashInit(&schema->foreignKeysByTarget, KAVREL_HASH_STRING, 1);
    schema->textEncoding = KAVREL_UTF8;
  }
  return schema;
}

void kavrel3SchemaFree(void *p) {
  auto *schema = static_cast<Schema *>(p);
  if (!schema) return;
  // The hashes are emptied before their objects are freed: deleting a table
  // looks its indexes up in the index hash.
  Hash triggers = schema->triggers;
  // The local copy keeps the elements reachable for the loop, while lookups made through the
  // schema during the deletions already see an empty hash.
  kavrel3HashInit(&schema->triggers, KAVREL_HASH_STRING, 0);
  for (HashElem *e = kavrel3HashFirst(&triggers); e; e = kavrel3HashNext(e)) {
    kavrel3DeleteTrigger(static_cast<Trigger *>(kavrel3HashData(e)));
  }
  kavrel3HashClear(&triggers);
  // Only the hash entries go here. The ForeignKey records belong to their tables and are freed by
  // kavrel3DeleteTable, as are the indexes whose hash is cleared next.
  kavrel3HashClear(&schema->foreignKeysByTarget);
  kavrel3HashClear(&schema->indexes);
  Hash tables = schema->tables;
  kavrel3HashInit(&schema->tables, KAVREL_HASH_STRING, 0);
  for (HashElem *e = kavrel3HashFirst(&tables); e; e = kavrel3HashNext(e)) {
    // This drops just the reference held by the schema, so a table that a resolved FROM item still
    // holds outlives the reset.
    kavrel3DeleteTable(static_cast<Table *>(kavrel3HashData(e)));
  }
  kavrel3HashClear(&tables);
  schema->sequenceTable = nullptr;
  // The cookie, encoding and file format keep their values. Because fileFormat stays non-zero
  // after a load, kavrel3SchemaGet will not initialise the record again.
  schema->flags &= static_cast<u16>(~SCHEMA_LOADED);
}

int kavrel3SchemaToIndex(kavrel3 *db, const Schema *schema) {
  if (!schema) return -1000000;
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].schema == schema) return i;
  }
  // A schema that belongs to none of this connection's databases gives the same result as null, so
  // callers must test for it before using the value as an index.
  return -1000000;
}

// ---- What the interpreter reads and writes ------------------------------------------

int kavrel3SchemaCookie(const Schema *schema) { return schema->schemaCookie; }
void kavrel3SchemaSetCookie(Schema *schema, int cookie) { schema->schemaCookie = cookie; }
u8 kavrel3SchemaFileFormat(const Schema *schema) { return schema->fileFormat; }
void kavrel3SchemaSetFileFormat(Schema *schema, u8 format) { schema->fileFormat = format; }
u8 kavrel3SchemaEncoding(const Schema *schema) { return schema->textEncoding; }

// ---- Lookup ----------------------------------------------------------------------

namespace {

// Temp first, then main, then the attached files: a temp object hides a
// permanent one of the same name.
template <typename T>
T *findInSchemas(kavrel3 *db, const char *name, const char *databaseName, Hash Schema::*hash) {
  // The terminating NUL counts as part of the key. Insertions and removals must use the same
  // length, strlen + 1, or the entry is not found.
  const int n = static_cast<int>(std::strlen(name)) + 1;
  for (int k = 0; k < db->dbCount; k++) {
    // k ^ 1 swaps the first two slots: k = 0 visits entry 1 (temp), k = 1 visits entry 0 (main),
    // and from k = 2 on the order is unchanged.
    const int i = k < 2 ? k ^ 1 : k;
    const DbEntry &entry = db->dbs[i];
    if (!entry.schema) continue;
    // An entry without a name can't match a qualified search, but an unqualified one still looks
    // in it.
    if (databaseName && (!entry.name || kavrel3StrICmp(databaseName, entry.name) != 0)) continue;
    if (void *found = kavrel3HashFind(&(entry.schema->*hash), name, n)) return static_cast<T *>(found);
  }
  return nullptr;
}

}  // namespace

Table *kavrel3FindTable(kavrel3 *db, const char *name, const char *databaseName) {
  return findInSchemas<Table>(db, name, databaseName, &Schema::tables);
}

Index *kavrel3FindIndex(kavrel3 *db, const char *name, const char *databaseName) {
  return findInSchemas<Index>(db, name, databaseName, &Schema::indexes);
}

Table *kavrel3LocateTable(Parse *parse, int isView, const char *name, const char *databaseName) {
  // While a schema is loading this returns at once, so a CREATE text being replayed sees the
  // objects loaded so far.
  if (kavrel3ReadSchema(parse) != KAVREL_OK) return nullptr;
  Table *table = kavrel3FindTable(parse->connection, name, databaseName);
  if (!table) {
    const char *what = isView ? "no such view" : "no such table";
    if (databaseName) {
      kavrel3ErrorMsg(parse, "%s: %s.%s", what, databaseName, name);
    } else {
      kavrel3ErrorMsg(parse, "%s: %s", what, name);
    }
    parse->schemaRecheck = 1;
  }
  return table;
}

int kavrel3FindDb(kavrel3 *db, const Token *nameToken) {
  char *name = kavrel3NameFromToken(db, nameToken);
  if (!name) return -1;
  const int n = static_cast<int>(std::strlen(name));
  // Running the loop down to -1 makes the not-found result fall out of the index itself. The name
  // is a private copy and is freed on both outcomes.
  int i = db->dbCount - 1;
  for (; i >= 0; i--) {
    const char *entryName = db->dbs[i].name;
    if (entryName && static_cast<int>(std::strlen(entryName)) == n && kavrel3StrICmp(entryName, name) == 0) break;
  }
  kavrel3_free(name);
  return i;
}

int kavrel3TwoPartName(Parse *parse, const Token *token1, const Token *token2, const Token **nameOut) {
  kavrel3 *db = parse->connection;
  // For aux.t, token1 is aux and token2 is t, so aux must name a database. For a plain t, token2
  // is empty and the answer is db->database, which kavrel3InitCallback points at the database
  // being loaded so that replayed statements land in the right schema.
  if (token2 && token2->length > 0) {
    const int database = kavrel3FindDb(db, token1);
    if (database < 0) {
      kavrel3ErrorMsg(parse, "unknown database %T", token1);
      return -1;
    }
    *nameOut = token2;
    return database;
  }
  *nameOut = token1;
  return db->database;
}

int kavrel3CheckObjectName(Parse *parse, const char *name) {
  const kavrel3 *db = parse->connection;
  // The busy test lets loading through: kavrel3InitOne itself replays a CREATE for kavrel_master.
  // The comparison covers the first seven characters without regard to case, so KAVREL_x is
  // refused too.
  if (!db->busy && parse->nestingDepth == 0 && !(db->flags & KAVREL_WriteSchema) &&
      kavrel3StrNICmp(name, "kavrel_", 7) == 0) {
    kavrel3ErrorMsg(parse, "object name reserved for internal use: %s", name);
    return 1;
  }
  return 0;
}

namespace {

// The collation registry of the connection answers lookups once it lands;
// until then the three built-in sequences are the only ones there are.
CollSeq kBuiltinCollations[] = {
    {const_cast<char *>("BINARY"), KAVREL_UTF8, KAVREL_COLL_BINARY, nullptr, binCollFunc, nullptr},
    {const_cast<char *>("NOCASE"), KAVREL_UTF8, KAVREL_COLL_NOCASE, nullptr, nocaseCollatingFunc, nullptr},
    {const_cast<char *>("RTRIM"), KAVREL_UTF8, KAVREL_COLL_USER, const_cast<char *>("pad"), binCollFunc, nullptr},
};

CollSeq *findCollation(const char *name, int n) {
  for (CollSeq &c : kBuiltinCollations) {
    // The length must match as well as the text, because name need not end at n and a bare prefix
    // comparison would let "BIN" find BINARY.
    if (static_cast<int>(std::strlen(c.name)) == n && kavrel3StrNICmp(c.name, name, n) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

CollSeq *kavrel3LocateCollSeq(Parse *parse, const char *name, int n) {
  if (n < 0) n = static_cast<int>(std::strlen(name));
  CollSeq *coll = findCollation(name, n);
  // While a schema loads, an unknown name is accepted: the index must load
  // even before the application registers its collation.
  if (!coll && !parse->connection->busy) kavrel3ErrorMsg(parse, "no such collation sequence: %.*s", n, name);
  // The result can therefore be null without an error having been counted, and callers that run
  // during loading must allow for that.
  return coll;
}

char kavrel3AffinityType(const Token *type) {
  if (!type || !type->text || type->length == 0) return AFFINITY_NONE;
  // Packs four letters into one number, first letter highest, so that a whole word is compared at
  // once: "char" becomes 0x63686172.
  constexpr auto word = [](const char *w) {
    return (static_cast<u32>(w[0]) << 24) | (static_cast<u32>(w[1]) << 16) | (static_cast<u32>(w[2]) << 8) |
           static_cast<u32>(w[3]);
  };
  char affinity = AFFINITY_NUMERIC;
  u32 h = 0;
  // h is a sliding window over the last four lower-cased bytes; the shift pushes the oldest one
  // out. Words are found anywhere in the type: VARCHAR(10) becomes TEXT when the window reads
  // "char" at its seventh letter.
  for (unsigned i = 0; i < type->length; i++) {
    u8 c = type->text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c + 32);
    h = (h << 8) + c;
    // Text words override whatever was found before, while the later branches test affinity first.
    // So TEXT beats BLOB and REAL in either order, and BLOB beats REAL.
    if (h == word("char") || h == word("clob") || h == word("text")) {
      affinity = AFFINITY_TEXT;
    } else if (h == word("blob") && (affinity == AFFINITY_NUMERIC || affinity == AFFINITY_REAL)) {
      affinity = AFFINITY_NONE;
    } else if ((h == word("real") || h == word("floa") || h == word("doub")) && affinity == AFFINITY_NUMERIC) {
      affinity = AFFINITY_REAL;
    } else if ((h & 0x00FFFFFF) == ((static_cast<u32>('i') << 16) | (static_cast<u32>('n') << 8) | 't')) {
      // Masking off the top byte compares only the last three letters with "int". This match
      // outranks all others and ends the scan: FLOATING POINT is REAL after "floa" but ends as
      // INTEGER because of "point".
      return AFFINITY_INTEGER;
    }
  }
  return affinity;
}

// ---- Objects ---------------------------------------------------------------------

namespace {

// The caller must already have taken the index out of the schema's hash and be done with its next
// pointer. The name and arrays go with the record, so only the affinity string is freed
// separately.
void freeIndex(Index *index) {
  kavrel3_free(index->columnAffinities);
  kavrel3_free(index);
}

}  // namespace

void kavrel3DeleteColumns(Table *table) {
  // The loop also does nothing for a view whose count is -1 while its columns are being computed.
  for (int i = 0; i < table->columnCount; i++) {
    Column &c = table->columns[i];
    kavrel3_free(c.name);
    kavrel3ExprDelete(c.defaultExpr);
    kavrel3_free(c.declaredType);
    kavrel3_free(c.collationName);
  }
  kavrel3_free(table->columns);
  table->columns = nullptr;
  table->columnCount = 0;
}

void kavrel3DeleteTable(Table *table) {
  if (!table) return;
  // Callers give up their reference whether or not the table is freed; it stays intact until the
  // last holder calls this.
  if (--table->refCount > 0) return;
  // A kavrel_sequence whose CREATE failed must not stay the schema's.
  if (table->schema && table->schema->sequenceTable == table) table->schema->sequenceTable = nullptr;
  for (Index *index = table->indexes, *next; index; index = next) {
    // The link is read before freeIndex releases the record that holds it.
    next = index->next;
    // Only the schema's own entry goes: a same-named index of another table
    // under construction is not this one.
    if (Schema *schema = index->schema) {
      const int n = static_cast<int>(std::strlen(index->name)) + 1;
      if (kavrel3HashFind(&schema->indexes, index->name, n) == index) {
        // Inserting null data removes the entry. This has to happen before the free, both to keep
        // the hash from pointing at released memory and because the key is the index's own name.
        kavrel3HashInsert(&schema->indexes, index->name, n, nullptr);
      }
    }
    freeIndex(index);
  }
  for (ForeignKey *key = table->foreignKeys, *next; key; key = next) {
    next = key->nextFrom;
    // Nothing here touches foreignKeysByTarget, so the keys must already be out of it:
    // kavrel3UnlinkAndDeleteTable unhooks them one by one and kavrel3SchemaFree clears the whole
    // hash.
    kavrel3_free(key);
  }
  kavrel3DeleteColumns(table);
  kavrel3_free(table->name);
  kavrel3_free(table->columnAffinities);
  kavrel3SelectDelete(table->viewSelect);
  kavrel3ExprDelete(table->checkExpr);
  for (int i = 0; i < table->moduleArgCount; i++) kavrel3_free(table->moduleArgs[i]);
  kavrel3_free(table->moduleArgs);
  kavrel3_free(table);
}

void kavrel3DefaultRowEst(Index *index) {
  u32 *est = index->rowEstimates;
  est[0] = 1000000;
  // Each further column narrows the guess: 10, 9, 8, 7, then 5 from the fifth on. A full key of a
  // unique index matches one row, so a three-column UNIQUE index gets 1000000, 10, 9, 1. The array
  // needs columnCount + 1 entries.
  for (int i = 1; i <= index->columnCount; i++) est[i] = i <= 4 ? static_cast<u32>(11 - i) : 5;
  if (index->onError != CONFLICT_NONE) est[index->columnCount] = 1;
}

KeyInfo *kavrel3IndexKeyinfo(Parse *parse, Index *index) {
  const int n = index->columnCount;
  // One block holds the record, the collation pointers and the sort flags. KeyInfo already has
  // room for one pointer, hence n - 1 more, followed by n flag bytes. With n = 3 and 8-byte
  // pointers that is sizeof(KeyInfo) + 16 + 3, and one kavrel3_free releases it all.
  const int bytes = static_cast<int>(sizeof(KeyInfo)) + (n - 1) * static_cast<int>(sizeof(CollSeq *)) + n;
  auto *key = static_cast<KeyInfo *>(kavrel3DbMallocZero(parse->connection, bytes));
  if (!key) return nullptr;
  key->connection = parse->connection;
  key->encoding = index->schema ? index->schema->textEncoding : static_cast<u8>(KAVREL_UTF8);
  key->fieldCount = n;
  // The flags start right behind the last pointer; bytes need no alignment, which is why they come
  // second.
  key->descending = reinterpret_cast<u8 *>(&key->collations[n]);
  // Comparing counts isolates errors raised by this loop from earlier ones in the same parse. An
  // unknown collation met during loading raises none, so the key is then returned with a null
  // slot.
  const int errorsBefore = parse->errorCount;
  for (int i = 0; i < n; i++) {
    const char *name = index->collationNames[i];
    key->collations[i] = kavrel3LocateCollSeq(parse, name, -1);
    key->descending[i] = index->sortOrders[i];
  }
  if (parse->errorCount > errorsBefore) {
    kavrel3_free(key);
    return nullptr;
  }
  return key;
}

namespace {

// Bytes a name takes once quoted as identifierText writes it: bare when it
// reads back as the same identifier, else in double quotes.
bool needsQuotes(const char *name) {
  if (!name[0] || (name[0] >= '0' && name[0] <= '9')) return true;
  for (const char *p = name; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // c | 0x20 folds capitals onto small letters. Bytes from 0x80 up stay above 'z' and so force
    // quotes, as does punctuation.
    if (!(c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) return true;
  }
  const int n = static_cast<int>(std::strlen(name));
  // A keyword such as select passes the character test but would not be read back as a name, so it
  // is quoted too.
  return kavrel3KeywordCode(reinterpret_cast<const unsigned char *>(name), n) != TK_IDENT;
}

void appendIdentifier(StrAccum *out, const char *name) {
  if (!needsQuotes(name)) {
    kavrel3StrAccumAppend(out, name, -1);
    return;
  }
  kavrel3StrAccumAppend(out, "\"", 1);
  for (const char *p = name; *p; p++) {
    kavrel3StrAccumAppend(out, p, 1);
    // A quote inside the name is doubled: a"b is written as "a""b".
    if (*p == '"') kavrel3StrAccumAppend(out, "\"", 1);
  }
  kavrel3StrAccumAppend(out, "\"", 1);
}

int identifierLength(const char *name) {
  if (!needsQuotes(name)) return static_cast<int>(std::strlen(name));
  // Must count what appendIdentifier writes. The two starts for the enclosing quotes, so a"b gives
  // 2 + 1 + 2 + 1 = 6.
  int n = 2;
  for (const char *p = name; *p; p++) n += *p == '"' ? 2 : 1;
  return n;
}

// A declared type is written back as it reads: a type that would not come
// back through the grammar unchanged ("a)b", say) goes in single quotes.
bool typeReadsBack(const char *type) {
  for (const char *p = type; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool plain = c == '_' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '+' || c == '-' ||
                       c == '.' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!plain) return false;
  }
  // Only the forms the grammar builds: words, then an optional (n) or (n, m).
  const char *paren = std::strchr(type, '(');
  // Without an opening parenthesis the type must be plain words, so "a)b" fails here, as would a
  // stray comma or plus.
  if (!paren) return !std::strchr(type, ')') && !std::strchr(type, ',') && !std::strchr(type, '+');
  const char *close = std::strchr(paren, ')');
  // The one closing parenthesis has to be the last character: DECIMAL(10,2) passes, while "a(1)b"
  // and "a(1)(2)" do not.
  if (!close || close[1] != 0 || std::strchr(paren + 1, '(')) return false;
  for (const char *p = type; p < paren; p++) {
    if (*p == ')' || *p == ',' || *p == '+' || *p == '-' || *p == '.') return false;
  }
  // At least one character must precede the parenthesis, which rejects "(10)".
  return paren > type;
}

void appendType(StrAccum *out, const char *type) {
  if (typeReadsBack(type)) {
    kavrel3StrAccumAppend(out, type, -1);
    return;
  }
  kavrel3StrAccumAppend(out, "'", 1);
  for (const char *p = type; *p; p++) {
    kavrel3StrAccumAppend(out, p, 1);
    // As with identifiers, the quote character is doubled so that the text does not end early.
    if (*p == '\'') kavrel3StrAccumAppend(out, "'", 1);
  }
  kavrel3StrAccumAppend(out, "'", 1);
}

}  // namespace

char *kavrel3CreateTableText(kavrel3 *db, const Table *table, int isTemp) {
  // n only picks the layout; the buffer grows by itself. It adds up names and types, each type
  // with its leading space. For t with a int and b text that is 1 + 5 + 6 = 12, below 50, giving
  // CREATE TABLE t(a int,b text) on one line.
  int n = identifierLength(table->name);
  for (int i = 0; i < table->columnCount; i++) {
    const Column &c = table->columns[i];
    n += identifierLength(c.name);
    if (c.declaredType) n += static_cast<int>(std::strlen(c.declaredType)) + 1;
  }
  const char *first = "\n  ";
  const char *separator = ",\n  ";
  const char *last = "\n)";
  if (n < 50) {
    first = "";
    separator = ",";
    last = ")";
  }
  StrAccum out;
  kavrel3StrAccumInit(&out, nullptr, 0, db ? db->limits[KAVREL_LIMIT_LENGTH] : 1000000000);
  kavrel3StrAccumAppend(&out, isTemp ? "CREATE TEMP TABLE " : "CREATE TABLE ", -1);
  appendIdentifier(&out, table->name);
  kavrel3StrAccumAppend(&out, "(", 1);
  for (int i = 0; i < table->columnCount; i++) {
    const Column &c = table->columns[i];
    kavrel3StrAccumAppend(&out, i == 0 ? first : separator, -1);
    appendIdentifier(&out, c.name);
    if (c.declaredType) {
      kavrel3StrAccumAppend(&out, " ", 1);
      appendType(&out, c.declaredType);
    }
  }
  kavrel3StrAccumAppend(&out, last, -1);
  // A text over the length limit is handled like a failed allocation: the partial result is freed,
  // null is returned and mallocFailed is set.
  const bool failed = out.mallocFailed || out.tooBig;
  char *text = kavrel3StrAccumFinish(&out);
  if (failed) {
    kavrel3_free(text);
    text = nullptr;
  }
  if (!text && db) db->mallocFailed = 1;
  return text;
}

// ---- Run-time upkeep -------------------------------------------------------------

void kavrel3UnlinkAndDeleteTable(kavrel3 *db, int database, const char *name) {
  Schema *schema = db->dbs[database].schema;
  const int n = static_cast<int>(std::strlen(name)) + 1;
  // Inserting null takes the table out of the hash and hands back the old data. Null means no such
  // table was there, and nothing else changes.
  auto *table = static_cast<Table *>(kavrel3HashInsert(&schema->tables, name, n, nullptr));
  if (!table) return;
  // All keys to one target form a chain through nextTo, with the hash holding its head. For a
  // chain A, B, C, dropping the owner of B links A to C, and dropping the owner of A makes B the
  // head; a lone key leaves null, which removes the entry.
  for (ForeignKey *key = table->foreignKeys; key; key = key->nextFrom) {
    const int m = static_cast<int>(std::strlen(key->targetName)) + 1;
    auto *head = static_cast<ForeignKey *>(kavrel3HashFind(&schema->foreignKeysByTarget, key->targetName, m));
    if (head == key) {
      kavrel3HashInsert(&schema->foreignKeysByTarget, key->targetName, m, key->nextTo);
    } else {
      for (ForeignKey *k = head; k; k = k->nextTo) {
        if (k->nextTo == key) {
          k->nextTo = key->nextTo;
          break;
        }
      }
    }
  }
  // Cleared here as well as in kavrel3DeleteTable, because that call returns early while other
  // references to the table remain.
  if (schema->sequenceTable == table) schema->sequenceTable = nullptr;
  kavrel3DeleteTable(table);
  db->flags |= KAVREL_InternChanges;
}

void kavrel3UnlinkAndDeleteIndex(kavrel3 *db, int database, const char *name) {
  Schema *schema = db->dbs[database].schema;
  const int n = static_cast<int>(std::strlen(name)) + 1;
  auto *index = static_cast<Index *>(kavrel3HashInsert(&schema->indexes, name, n, nullptr));
  if (!index) return;
  // Walking the address of each link lets the first index in the chain be removed the same way as
  // a later one. The chain must be mended before the index is freed.
  for (Index **link = &index->table->indexes; *link; link = &(*link)->next) {
    if (*link == index) {
      *link = index->next;
      break;
    }
  }
  freeIndex(index);
  db->flags |= KAVREL_InternChanges;
}

void kavrel3RootPageMoved(DbEntry *entry, int from, int to) {
  Schema *schema = entry->schema;
  // An object's root page is recorded in memory too, so it must follow the move. Views and virtual
  // tables hold 0, which is no real root page, and are left alone.
  for (HashElem *e = kavrel3HashFirst(&schema->tables); e; e = kavrel3HashNext(e)) {
    auto *table = static_cast<Table *>(kavrel3HashData(e));
    if (table->rootPage == from) table->rootPage = to;
  }
  for (HashElem *e = kavrel3HashFirst(&schema->indexes); e; e = kavrel3HashNext(e)) {
    auto *index = static_cast<Index *>(kavrel3HashData(e));
    if (index->rootPage == from) index->rootPage = to;
  }
}

void kavrel3ResetInternalSchema(kavrel3 *db, int database) {
  if (database > 0) {
    // A single reset leaves the KAVREL_InternChanges flag and the other entries as they are.
    if (database < db->dbCount) kavrel3SchemaFree(db->dbs[database].schema);
    return;
  }
  for (int i = 0; i < db->dbCount; i++) kavrel3SchemaFree(db->dbs[i].schema);
  db->flags &= ~KAVREL_InternChanges;
  // Entries of detached files: gone, and the rest close up behind them.
  int kept = 2;
  // Main and temp keep slots 0 and 1. With main, temp, x, y and x detached, y moves from slot 3 to
  // 2 and dbCount becomes 3, so an index or DbEntry pointer for an attached database must not be
  // kept across this call.
  for (int i = 2; i < db->dbCount; i++) {
    DbEntry &entry = db->dbs[i];
    if (!entry.btree) {
      kavrel3_free(entry.name);
      entry.name = nullptr;
      continue;
    }
    db->dbs[kept++] = entry;
  }
  if (db->dbCount > kept) db->dbCount = kept;
  // With no attached files left the connection returns to its built-in array. The two entries are
  // copied before the allocated array is freed.
  if (db->dbCount <= 2 && db->dbs != db->builtinDbs) {
    std::memcpy(db->builtinDbs, db->dbs, 2 * sizeof(DbEntry));
    kavrel3_free(db->dbs);
    db->dbs = db->builtinDbs;
  }
}

void kavrel3CommitInternalChanges(kavrel3 *db) { db->flags &= ~KAVREL_InternChanges; }

// ---- Loading ---------------------------------------------------------------------

namespace {

// The master table has no row describing itself, so kavrel3InitOne feeds these texts through the
// parser as if they had been stored.
const char *const kMasterText =
    "CREATE TABLE kavrel_master(\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n  sql text\n)";
const char *const kTempMasterText =
    "CREATE TEMP TABLE kavrel_temp_master(\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n"
    "  sql text\n)";

void corruptSchema(InitData *data, const char *object, const char *extra) {
  if (!data->db->mallocFailed) {
    // Any earlier text is released first, so *errorOut must hold null or an allocated string on
    // entry.
    kavrel3_free(*data->errorOut);
    *data->errorOut = kavrel3MPrintf(data->db, "malformed database schema (%s)%s%s", object ? object : "?",
                                     extra && extra[0] ? " - " : "", extra && extra[0] ? extra : "");
  }
  data->rc = data->db->mallocFailed ? KAVREL_NOMEM : KAVREL_CORRUPT;
}

// Compiles one stored CREATE text in schema-loading mode. The builders link
// the object into the schema and code nothing, so no program is made, and
// the missing program is no failure.
int replay(kavrel3 *db, const char *sql, char **errorOut) {
  Parse parse{};
  parse.connection = db;
  const int errors = kavrel3RunParser(&parse, sql, errorOut);
  if (parse.program) kavrel3VdbeDelete(parse.program);
  kavrel3_free(parse.errorMessage);
  kavrel3_free(parse.tableLocks);
  if (db->mallocFailed) return KAVREL_NOMEM;
  if (errors == 0) return KAVREL_OK;
  // Errors were counted, so a result code that still reads as success or completion is turned into
  // a plain error; otherwise the caller would take the failed replay for a good one.
  return parse.resultCode == KAVREL_OK || parse.resultCode == KAVREL_DONE ? KAVREL_ERROR : parse.resultCode;
}

}  // namespace

int kavrel3InitCallback(void *initData, int argc, char **argv, char **) {
  auto *data = static_cast<InitData *>(initData);
  kavrel3 *db = data->db;
  const int database = data->database;
  data->rc = KAVREL_OK;
  // A row has turned up, so the schema is not empty. kavrel3InitOne also comes through here with
  // its made-up first row and sets SCHEMA_EMPTY only afterwards.
  if (Schema *schema = db->dbs[database].schema) schema->flags &= static_cast<u16>(~SCHEMA_EMPTY);
  if (db->mallocFailed) {
    corruptSchema(data, argv ? argv[0] : nullptr, nullptr);
    return KAVREL_NOMEM;
  }
  if (!argv || argc < 3) return 0;
  if (!argv[1]) {
    corruptSchema(data, argv[0], nullptr);
    return 1;
  }
  if (argv[2] && argv[2][0]) {
    // These two fields carry the row's context into the parser: database decides where unqualified
    // names go, and newRootPage is the page already allocated to the object. database must go back
    // to 0 afterwards, on failure too.
    db->database = database;
    kavrel3GetInt32(argv[1], &db->newRootPage);
    char *error = nullptr;
    const int rc = replay(db, argv[2], &error);
    db->database = 0;
    if (rc != KAVREL_OK) {
      data->rc = rc;
      if (rc == KAVREL_NOMEM) {
        db->mallocFailed = 1;
      } else if (rc != KAVREL_INTERRUPT) {
        // corruptSchema replaces data->rc, so a stored text that doesn't compile is reported as
        // KAVREL_CORRUPT with the parser's message appended. Running out of memory and an
        // interrupt keep their own codes.
        corruptSchema(data, argv[0], error);
      }
      kavrel3_free(error);
      return 1;
    }
    kavrel3_free(error);
    return 0;
  }
  if (!argv[0]) {
    corruptSchema(data, nullptr, nullptr);
    return 0;
  }
  // An index made for a constraint: its row gives the root page only. A temp
  // table may hide a main one of the same name, so a miss is not an error.
  Index *index = kavrel3FindIndex(db, argv[0], db->dbs[database].name);
  // Only an index still without a root page takes the number, so one that already has its page is
  // not redirected.
  if (index && index->rootPage == 0) kavrel3GetInt32(argv[1], &index->rootPage);
  return 0;
}

int kavrel3InitOne(kavrel3 *db, int database, char **errorOut) {
  DbEntry &entry = db->dbs[database];
  Schema *schema = entry.schema;
  InitData data{db, database, errorOut, KAVREL_OK};
  // A hand-made row for the master table: its name, root page 1 and its CREATE text. It goes
  // through the same callback as stored rows.
  char *argv[3] = {const_cast<char *>(SCHEMA_TABLE(database)), const_cast<char *>("1"),
                   const_cast<char *>(database == 1 ? kTempMasterText : kMasterText)};
  kavrel3InitCallback(&data, 3, argv, nullptr);
  if (data.rc != KAVREL_OK) return data.rc;
  if (Table *master = kavrel3FindTable(db, SCHEMA_TABLE(database), entry.name)) master->readOnly = 1;
  // A database without a file has nothing further to read. Temp counts as loaded at this point;
  // any other such entry stays unloaded.
  if (!entry.btree) {
    if (database == 1) schema->flags |= SCHEMA_LOADED;
    return KAVREL_OK;
  }
  u32 meta[10] = {};
  int rc = KAVREL_OK;
  // Meta values are numbered from 1 and the array from 0, so value 1, the schema cookie, lands in
  // meta[0].
  for (int i = 0; i < 10 && rc == KAVREL_OK; i++) rc = kavrel3VdbeBtreeGetMeta(entry.btree, i + 1, &meta[i]);
  if (rc != KAVREL_OK) {
    kavrel3SetString(errorOut, kavrel3ErrStr(rc), static_cast<char *>(nullptr));
    if (rc == KAVREL_NOMEM || rc == KAVREL_IOERR_NOMEM) db->mallocFailed = 1;
    return rc;
  }
  schema->schemaCookie = static_cast<int>(meta[0]);
  // meta[4] is the text encoding, and 0 means none has been chosen yet, which is taken to mean an
  // empty file. Otherwise main adopts the stored encoding, while another database must agree with
  // main.
  if (meta[4] == 0) {
    schema->flags |= SCHEMA_EMPTY;
  } else if (database != 0) {
    const u8 mainEncoding = db->dbs[0].schema->textEncoding;
    if (meta[4] != mainEncoding) {
      kavrel3SetString(errorOut, "attached databases must use the same text encoding as main database",
                       static_cast<char *>(nullptr));
      return KAVREL_ERROR;
    }
  } else {
    schema->textEncoding = static_cast<u8>(meta[4]);
  }
  // Covers an empty attached or temp database, which has no encoding of its own. Main has to be
  // loaded first, as kavrel3Init's loop does.
  if (database != 0) schema->textEncoding = db->dbs[0].schema->textEncoding;
  int cacheSize = static_cast<int>(meta[2]);
  if (cacheSize == 0) cacheSize = 2000;
  // The sign of the stored size is dropped: -500 gives 500 pages, and 0 has become 2000 above.
  schema->cacheSize = cacheSize < 0 ? -cacheSize : cacheSize;
  kavrel3VdbeBtreeSetCacheSize(entry.btree, schema->cacheSize);
  schema->fileFormat = static_cast<u8>(meta[1]);
  // A new file stores 0. Raising it to 1 also marks the record as initialised for
  // kavrel3SchemaGet.
  if (schema->fileFormat == 0) schema->fileFormat = 1;
  if (schema->fileFormat > 4) {
    kavrel3SetString(errorOut, "unsupported file format", static_cast<char *>(nullptr));
    return KAVREL_ERROR;
  }
  if (database == 0 && schema->fileFormat >= 4) db->flags &= ~KAVREL_LegacyFileFmt;
  if (!(schema->flags & SCHEMA_EMPTY)) {
    // The master rows are read by a query through the statement interface,
    // which is not in the tree yet.
    kavrel3SetString(errorOut, "reading a stored schema is not supported yet", static_cast<char *>(nullptr));
    rc = KAVREL_ERROR;
  }
  if (db->mallocFailed) {
    // Passing 0 empties every schema, not just this one, since objects built while memory ran out
    // may be incomplete.
    kavrel3ResetInternalSchema(db, 0);
    return KAVREL_NOMEM;
  }
  // In recovery mode a failure that got this far is forgiven and the schema counts as loaded. The
  // earlier returns, such as the one for an unsupported format, are not covered.
  if (rc == KAVREL_OK || (db->flags & KAVREL_RecoveryMode)) {
    schema->flags |= SCHEMA_LOADED;
    rc = KAVREL_OK;
  }
  return rc;
}

int kavrel3Init(kavrel3 *db, char **errorOut) {
  // Replayed statements can come back here through kavrel3ReadSchema; busy stops that recursion
  // and reports success.
  if (db->busy) return KAVREL_OK;
  const bool hadChanges = (db->flags & KAVREL_InternChanges) != 0;
  db->busy = 1;
  int rc = KAVREL_OK;
  for (int i = 0; rc == KAVREL_OK && i < db->dbCount; i++) {
    // Temp is skipped here and loaded after the loop, once main has supplied the encoding and the
    // other schemas are in place.
    if (i == 1 || !db->dbs[i].schema || (db->dbs[i].schema->flags & SCHEMA_LOADED)) continue;
    rc = kavrel3InitOne(db, i, errorOut);
    // A half-loaded schema is emptied so that the next attempt starts clean. For main this resets
    // all databases and may shrink dbs, which is harmless because a failure ends the loop.
    if (rc != KAVREL_OK) kavrel3ResetInternalSchema(db, i);
  }
  if (rc == KAVREL_OK && db->dbCount > 1 && db->dbs[1].schema && !(db->dbs[1].schema->flags & SCHEMA_LOADED)) {
    rc = kavrel3InitOne(db, 1, errorOut);
    if (rc != KAVREL_OK) kavrel3ResetInternalSchema(db, 1);
  }
  db->busy = 0;
  // Changes pending before the load must stay marked, so the flag is cleared only if it was clear
  // on entry.
  if (rc == KAVREL_OK && !hadChanges) kavrel3CommitInternalChanges(db);
  return rc;
}

int kavrel3ReadSchema(Parse *parse) {
  kavrel3 *db = parse->connection;
  if (db->busy) return KAVREL_OK;
  // The message goes straight into the parse, so only the code and the error count are left to
  // set.
  int rc = kavrel3Init(db, &parse->errorMessage);
  if (rc != KAVREL_OK) {
    parse->resultCode = rc;
    parse->errorCount++;
  }
  return rc;
}

int kavrel3SchemaIsValid(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    const DbEntry &entry = db->dbs[i];
    if (!entry.btree || !entry.schema) continue;
    u32 cookie = 0;
    // Reads the current cookie from the file to compare with the one kavrel3InitOne stored. A
    // failed read other than running out of memory is passed over and does not count as a
    // mismatch.
    const int rc = kavrel3VdbeBtreeGetMeta(entry.btree, 1, &cookie);
    if (rc == KAVREL_NOMEM || rc == KAVREL_IOERR_NOMEM) {
      db->mallocFailed = 1;
      return 0;
    }
    if (rc == KAVREL_OK && static_cast<int>(cookie) != entry.schema->schemaCookie) return 0;
  }
  return 1;
}
