// Table code: hides a text in a table of 16-bit numbers and reads it back by a walk
// through the table that the C library's rand() draws from a seed. The builder and
// the reader must consume the same sequence of draws.
#include "KvWhiteBoxUtilCore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KvWhiteBoxUtilCore_Tool.h"

// Keeps two walks over a table in step: generateKvWhiteboxTable() writes and getKvWhiteboxResult()
// reads, each after seeding rand() with Core_RandomSeed. Both draw a KvWhiteBoxCoordinate per
// character, draw again when the cell is taken, and XOR the character with its index.
// KvWhiteBoxTable holds the rows, owned or borrowed, with flags and counters that limit repeated
// use of a cell. The Core_ variables are shared state: size and capacity must be set before a
// table is filled, and the seed before the walk.
int Core_TableSize = 0;
int Core_CharPerTable = 0;
int Core_RandomSeed = 0;
// Constructed while Core_TableSize is still 0, so it starts without rows and getTableList()
// answers null until another table is moved in.
KvWhiteBoxTable Core_Table;
const char* Core_PlainText = nullptr;
int Core_PlainTextLength = 0;

namespace {

constexpr KvWhiteBoxSource kSource{"KvWhiteBoxUtilCore"};

std::vector<std::vector<unsigned char>> flagRows(int size) {
    if (size < 0) size = 0;
    return std::vector<std::vector<unsigned char>>(size, std::vector<unsigned char>(size, 0));
}

}  // namespace

KvWhiteBoxCoordinate::KvWhiteBoxCoordinate() {
    // Statements in the body fix y as the first draw; member initialisers would run in declaration
    // order, x first, and change the walk. Core_TableSize must not be 0 here, as the remainder
    // would be undefined.
    y = std::rand() % Core_TableSize;
    x = std::rand() % Core_TableSize;
}

KvWhiteBoxCoordinate::KvWhiteBoxCoordinate(int first, int second) : x(second), y(first) {}

KvWhiteBoxTable::KvWhiteBoxTable()
    : size(Core_TableSize), setFlags(flagRows(size)), getFlags(flagRows(size)) {
    if (size <= 0) return;
    std::vector<unsigned char> bytes(static_cast<size_t>(size) * size);
    if (KALMORA_ALLOC_FAILED(WU_getSecureRandom(bytes.data(), static_cast<int>(bytes.size())))) return;
    ownStorage.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A signed byte modulo 128: -127 to 127.
        ownStorage[i] = static_cast<short>(static_cast<signed char>(bytes[i]) % 128);
    }
    ownRows.resize(size);
    // The rows point into ownStorage, which must not be resized afterwards. With size 9, row 2
    // starts at element 18.
    for (int row = 0; row < size; ++row) ownRows[row] = &ownStorage[static_cast<size_t>(row) * size];
    table = ownRows.data();
}

KvWhiteBoxTable::KvWhiteBoxTable(short** rows, int rowCount)
    : size(rowCount), setFlags(flagRows(rowCount)), getFlags(flagRows(rowCount)), table(rows) {
    Core_TableSize = rowCount;
}

KvWhiteBoxTable::KvWhiteBoxTable(KvWhiteBoxTable&& other) noexcept {
    *this = std::move(other);
}

KvWhiteBoxTable& KvWhiteBoxTable::operator=(KvWhiteBoxTable&& other) noexcept {
    if (this == &other) return *this;
    // Must be read before the moves below change other.ownRows. Rows set through setTableList()
    // differ from ownRows.data() and count as borrowed.
    const bool ownsRows = other.table == other.ownRows.data() && !other.ownRows.empty();
    size = other.size;
    setFlags = std::move(other.setFlags);
    getFlags = std::move(other.getFlags);
    setCount = other.setCount;
    getCount = other.getCount;
    ownStorage = std::move(other.ownStorage);
    ownRows = std::move(other.ownRows);
    // Moved vectors keep their buffers, so own rows stay valid; borrowed rows stay the caller's.
    table = ownsRows ? ownRows.data() : other.table;
    other.table = nullptr;
    other.size = 0;
    other.setCount = other.getCount = 0;
    return *this;
}

bool KvWhiteBoxTable::inside(const KvWhiteBoxCoordinate& cell) const {
    return table && cell.getX() >= 0 && cell.getX() < size && cell.getY() >= 0 && cell.getY() < size;
}

short KvWhiteBoxTable::getTableValue(const KvWhiteBoxCoordinate& cell, short key) {
    if (!inside(cell)) return -1;
    unsigned char& read = getFlags[cell.getY()][cell.getX()];
    if (read) return -1;
    if (getCount >= Core_CharPerTable) return -3;
    read = 1;
    ++getCount;
    return static_cast<short>(table[cell.getY()][cell.getX()] ^ key);
}

bool KvWhiteBoxTable::setTableValue(const KvWhiteBoxCoordinate& cell, short value, short key) {
    if (!inside(cell)) return false;
    unsigned char& written = setFlags[cell.getY()][cell.getX()];
    // A refusal changes nothing. Both causes give false, so a caller that redraws on false must
    // know that capacity is left, or its loop never ends.
    if (written || setCount >= Core_CharPerTable) return false;
    written = 1;
    // The character A is 65: with key 3 the cell holds 66, and reading it with key 3 gives 65
    // again.
    table[cell.getY()][cell.getX()] = static_cast<short>(value ^ key);
    ++setCount;
    return true;
}

void KvWhiteBoxTable::display() const {
    if (!table) return;
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) std::printf("% 7d", table[row][column]);
        std::printf("\n");
    }
}

short** KvWhiteBoxTable::getTableList() {
    return table;
}

void KvWhiteBoxTable::setTableList(short** rows) {
    table = rows;
}

char* KvWhiteBoxTable::toString() const {
    if (!table) return nullptr;
    std::string text = "short DataTable[" + std::to_string(size) + "][" + std::to_string(size) + "] = \n{\n";
    char number[16];
    for (int row = 0; row < size; ++row) {
        text += "{";
        for (int column = 0; column < size; ++column) {
            std::snprintf(number, sizeof number, column == 0 ? "% 6d" : ", % 6d", table[row][column]);
            text += number;
        }
        text += row + 1 < size ? "},\n" : "}\n";
    }
    text += "};\n";
    return WU_newMem(text.c_str());
}

char* getKvWhiteboxResult(short** rows, int size, long seed) {
    Core_TableSize = size;
    Core_RandomSeed = static_cast<int>(seed);
    Core_Table = KvWhiteBoxTable(rows, size);
    // Nine tenths of the cells, rounded down: 9 x 9 gives 72.9, so 72. The cells left over let the
    // redraws end.
    Core_CharPerTable = static_cast<int>(static_cast<float>(size * size) * 0.9f);
    char* result = WU_newMemSize(static_cast<unsigned long>(Core_CharPerTable) + 1);
    if (!result || size <= 0) return result;

    // A separate table, because marking the walk through Core_Table.setTableValue() would
    // overwrite each cell before it is read.
    KvWhiteBoxTable used;  // remembers the cells already walked
    if (!used.getTableList() || !rows) {
        std::free(result);
        return nullptr;
    }
    // No other draw may come between this and the walk, or the cells would differ from the
    // builder's.
    std::srand(static_cast<unsigned>(Core_RandomSeed));
    char current = 1;
    for (int i = 0; current != 0 && i < Core_CharPerTable; ++i) {
        KvWhiteBoxCoordinate cell;
        while (!used.setTableValue(cell, 0, 0)) cell = KvWhiteBoxCoordinate();
        // The mask drops sign extension: byte 0xC3 may be stored as 0xFFC3 and comes back as 0xC3.
        // A zero byte is copied to the result and ends the walk.
        current = static_cast<char>(Core_Table.getTableValue(cell, static_cast<short>(i)) & 0xFF);
        result[i] = current;
    }
    return result;
}

void KvWhiteBoxResultFinal(char** text) {
    if (KALMORA_NULL_ARGUMENT(text, "inputPointer") || KALMORA_NULL_ARGUMENT(*text, "*inputPointer")) return;
    const size_t length = std::strlen(*text);
    if (length && !WU_getSecureRandom(*text, static_cast<int>(length))) std::memset(*text, 0, length);
    *text = nullptr;
}

int generateKvWhiteboxTable() {
    if (!Core_PlainText || !Core_Table.getTableList()) return 0;
    std::srand(static_cast<unsigned>(Core_RandomSeed));
    // A text longer than a table can take would never find a free cell.
    const int length = Core_PlainTextLength < Core_CharPerTable ? Core_PlainTextLength : Core_CharPerTable;
    for (int i = 0; i < length; ++i) {
        KvWhiteBoxCoordinate cell;
        // A refused cell costs two draws here and the same two in the reader, whose used table
        // refuses the same cell. Core_Table must start with no cells written, as setCount carries
        // over.
        while (!Core_Table.setTableValue(cell, Core_PlainText[i], static_cast<short>(i)))
            cell = KvWhiteBoxCoordinate();
    }
    return length;
}

bool GenerateSeed() {
    return WU_getSecureRandom(&Core_RandomSeed, sizeof Core_RandomSeed);
}

const char* getKvWhiteBoxVersion() {
    return "1.0.22.0809";
}
