// Table code that hides a short text in a table of 16-bit numbers and reads it back
// by a walk through the table seeded into the C library's rand(). Not thread-safe:
// it keeps process-wide state and reseeds rand().
#pragma once

#include <vector>

class KvWhiteBoxCoordinate {
  public:
    // A random cell: y = rand() % Core_TableSize first, then x (builder and reader draw alike).
    KvWhiteBoxCoordinate();
    KvWhiteBoxCoordinate(int y, int x);
    int getX() const { return x; }
    int getY() const { return y; }
    void setX(int value) { x = value; }
    void setY(int value) { y = value; }
    bool equals(const KvWhiteBoxCoordinate& other) const { return x == other.x && y == other.y; }

  private:
    int x;
    int y;
};

class KvWhiteBoxTable {
  public:
    // A new Core_TableSize square of random numbers from -127 to 127.
    KvWhiteBoxTable();
    // Uses the caller's rows without copying; sets Core_TableSize to size.
    KvWhiteBoxTable(short** rows, int size);
    KvWhiteBoxTable(KvWhiteBoxTable&& other) noexcept;
    KvWhiteBoxTable& operator=(KvWhiteBoxTable&& other) noexcept;

    // -1: cell read before; -3: Core_CharPerTable cells read; else the value XOR key.
    short getTableValue(const KvWhiteBoxCoordinate& cell, short key);
    // False when the cell was written before or Core_CharPerTable cells are written.
    bool setTableValue(const KvWhiteBoxCoordinate& cell, short value, short key);
    void display() const;
    short** getTableList();
    void setTableList(short** rows);
    // "short DataTable[n][n] = " declaration text on the heap.
    char* toString() const;

  private:
    bool inside(const KvWhiteBoxCoordinate& cell) const;

    int size = 0;
    std::vector<std::vector<unsigned char>> setFlags;
    std::vector<std::vector<unsigned char>> getFlags;
    int setCount = 0;
    int getCount = 0;
    std::vector<short> ownStorage;  // cells of a table made by the default constructor
    std::vector<short*> ownRows;
    short** table = nullptr;
};

extern int Core_TableSize;
extern int Core_CharPerTable;
extern int Core_RandomSeed;
extern KvWhiteBoxTable Core_Table;
extern const char* Core_PlainText;
extern int Core_PlainTextLength;

// The text hidden in rows (size x size) under seed: at most Core_CharPerTable characters.
char* getKvWhiteboxResult(short** rows, int size, long seed);
// Overwrites the text with random bytes and clears the pointer without freeing.
void KvWhiteBoxResultFinal(char** text);
// Writes Core_PlainText (Core_PlainTextLength bytes) into Core_Table; answers the count written.
int generateKvWhiteboxTable();
// Core_RandomSeed from 4 secure random bytes.
bool GenerateSeed();
const char* getKvWhiteBoxVersion();
