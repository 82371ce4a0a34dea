#pragma once

#include <QHash>
#include <QList>

#include <utility>

namespace platform {

// A map with exact keys that keeps the order in which keys were first put in.
// Putting a value under a present key replaces the value and keeps the key's place.
// Entries are never removed, so a position stays valid for the map's life: callers that
// let the event loop run while walking a map walk it by position (at(i), size()), which
// also sees keys added meanwhile.
template<typename Key, typename Value>
class OrderedMap
{
public:
    using Entry = std::pair<Key, Value>;

    bool contains(const Key &key) const { return m_index.contains(key); }
    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }

    // The value under key, or fallback when the key is absent.
    Value value(const Key &key, const Value &fallback = Value()) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? fallback : m_entries.at(*it).second;
    }

    void insert(const Key &key, const Value &value)
    {
        const auto it = m_index.constFind(key);
        if (it != m_index.cend()) {
            m_entries[*it].second = value;
            return;
        }
        m_index.insert(key, m_entries.size());
        m_entries.append(Entry(key, value));
    }

    // The value under key, made with Value() at the end of the order when absent.
    Value &operator[](const Key &key)
    {
        const auto it = m_index.constFind(key);
        if (it != m_index.cend())
            return m_entries[*it].second;
        m_index.insert(key, m_entries.size());
        m_entries.append(Entry(key, Value()));
        return m_entries.last().second;
    }

    const Entry &at(qsizetype position) const { return m_entries.at(position); }

    QList<Key> keys() const
    {
        QList<Key> result;
        result.reserve(m_entries.size());
        for (const Entry &entry : m_entries)
            result.append(entry.first);
        return result;
    }

    auto begin() const { return m_entries.cbegin(); }
    auto end() const { return m_entries.cend(); }

private:
    QList<Entry> m_entries;
    QHash<Key, qsizetype> m_index;
};

} // namespace platform
