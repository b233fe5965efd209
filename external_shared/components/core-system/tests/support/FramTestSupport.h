/*
 * Gives a test a zero-filled memory image and lets it check or alter the raw bytes. SetUp lays
 * down the directories and image before openFile. The helpers then open the path afresh on each
 * call, so they read the file's current content, not a cached copy.
 */
#pragma once
// A private FRAM for one test: a 32 KB file at "/proc/spi-fram" below the
// test's own root, opened through NonVolatileBase::openFile.

#include "NonVolatileBase.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstring>

class FramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QFile creates no missing parent directories, so this precedes writeImage.
        mRoot.makeDir("/proc");
        mRoot.makeDir("/tmp");
        writeImage(QByteArray(32768, '\0'));
        ASSERT_GE(NonVolatileBase::openFile(), 0);
    }

    QString framPath() const { return mRoot.path("/proc/spi-fram"); }

    void writeImage(const QByteArray& bytes) const
    {
        QFile file(framPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray image() const
    {
        QFile file(framPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return QByteArray();
        }
        return file.readAll();
    }

    // A range past the end comes back shorter; an unreadable file gives an empty array.
    QByteArray bytesAt(int offset, int size) const { return image().mid(offset, size); }

    // Writes bytes into the file behind the program's back.
    void poke(int offset, const QByteArray& bytes) const
    {
        QFile file(framPath());
        // ReadWrite keeps the other bytes; WriteOnly alone would truncate the file.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(offset));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    template <typename T>
    static QByteArray le(T value)
    {
        QByteArray bytes(static_cast<int>(sizeof(T)), '\0');
        // Copies host byte order: uint16_t 0x1234 becomes 34 12 on a little-endian machine.
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }

    oxtest::TestRoot mRoot;
};
