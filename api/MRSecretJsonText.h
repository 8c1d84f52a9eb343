#pragma once
// JSON text that may carry the password or the token, written into a buffer whose every earlier
// storage is wiped as it grows, and wiped by its owner when done with. QJsonObject and
// QJsonDocument keep what they are given in storage of their own that nothing can wipe, so a
// request's body and a keychain item are written here instead.
//
// Thread: any (each writer is its own).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <utility>

#include "platform/app/SecretWipe.h"

class MRSecretJsonText {
public:
    MRSecretJsonText() = default;
    MRSecretJsonText(const MRSecretJsonText&) = delete;
    MRSecretJsonText& operator=(const MRSecretJsonText&) = delete;
    ~MRSecretJsonText() { platform::wipeSecret(text_); }

    // The text written so far, given to the caller, who wipes it.
    QByteArray take() { return std::exchange(text_, QByteArray()); }

    // A string, quoted and escaped as JSON.
    void string(const QString& text) {
        QByteArray utf8 = text.toUtf8();
        static constexpr char kHex[] = "0123456789abcdef";
        put("\"", 1);
        for (const char c : utf8) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    put("\\\"", 2);
                    break;
                case '\\':
                    put("\\\\", 2);
                    break;
                case '\b':
                    put("\\b", 2);
                    break;
                case '\f':
                    put("\\f", 2);
                    break;
                case '\n':
                    put("\\n", 2);
                    break;
                case '\r':
                    put("\\r", 2);
                    break;
                case '\t':
                    put("\\t", 2);
                    break;
                default:
                    if (byte < 0x20) {
                        const char escaped[] = {'\\',           'u', '0', '0', kHex[byte >> 4],
                                                kHex[byte & 15]};
                        put(escaped, sizeof escaped);
                    } else {
                        put(&c, 1);
                    }
            }
        }
        put("\"", 1);
        platform::wipeSecret(utf8);
    }

    // A value as QJsonValue::fromVariant() reads it: maps and lists written here, their strings
    // too; other values (numbers, Booleans, null), which carry no secret, as Qt writes them.
    void value(const QVariant& value) {
        switch (value.typeId()) {
            case QMetaType::QVariantMap: {
                const QVariantMap map = value.toMap();
                put("{", 1);
                for (auto it = map.cbegin(); it != map.cend(); ++it) {
                    if (it != map.cbegin()) put(",", 1);
                    string(it.key());
                    put(":", 1);
                    this->value(it.value());
                }
                put("}", 1);
                return;
            }
            case QMetaType::QVariantList:
            case QMetaType::QStringList: {
                const QVariantList list = value.toList();
                put("[", 1);
                for (qsizetype i = 0; i < list.size(); ++i) {
                    if (i != 0) put(",", 1);
                    this->value(list.at(i));
                }
                put("]", 1);
                return;
            }
            case QMetaType::QString:
                string(value.toString());
                return;
            default: {
                const QByteArray element = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)})
                                               .toJson(QJsonDocument::Compact);
                put(element.constData() + 1, static_cast<std::size_t>(element.size() - 2));
                return;
            }
        }
    }

private:
    void put(const char* bytes, std::size_t size) {
        const auto n = static_cast<qsizetype>(size);
        if (text_.size() + n > text_.capacity()) {
            // Grown by hand: a QByteArray growing by itself frees its old storage unwiped.
            QByteArray grown;
            grown.reserve(2 * (text_.size() + n) + 64);
            grown.append(text_.constData(), text_.size());
            platform::wipeSecret(text_);
            text_ = std::move(grown);
        }
        text_.append(bytes, n);
    }

    QByteArray text_;
};
