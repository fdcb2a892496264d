// An ordered set of signatures or stream IDs that narrows what the object layer reads.
#pragma once

#include <cstdint>
#include <set>

namespace Pelmar {

class SelectionSet {
public:
    using const_iterator = std::set<std::uint32_t>::const_iterator;

    // Adds a value and puts the set in force.
    void Insert(std::uint32_t value) {
        mValues.insert(value);
        mInForce = true;
    }
    // No member, not in force, not open above.
    void Clear() {
        mValues.clear();
        mInForce = false;
        mOpenAbove = false;
    }
    // Not in force: everything. In force: the members, and with open above every value beyond
    // the largest member as well. In force without members: nothing.
    bool Contains(std::uint32_t value) const {
        if (!mInForce || mValues.count(value) != 0) return true;
        return mOpenAbove && !mValues.empty() && value > *mValues.rbegin();
    }
    bool Has(std::uint32_t value) const { return mValues.count(value) != 0; }

    bool InForce() const { return mInForce; }
    void SetInForce(bool inForce) { mInForce = inForce; }
    bool OpenAbove() const { return mOpenAbove; }
    void SetOpenAbove(bool openAbove) { mOpenAbove = openAbove; }

    std::size_t Size() const { return mValues.size(); }
    bool Empty() const { return mValues.empty(); }
    const_iterator begin() const { return mValues.begin(); }
    const_iterator end() const { return mValues.end(); }
    const_iterator find(std::uint32_t value) const { return mValues.find(value); }
    const_iterator upper_bound(std::uint32_t value) const { return mValues.upper_bound(value); }
    void Erase(std::uint32_t value) { mValues.erase(value); }

private:
    std::set<std::uint32_t> mValues;
    bool mInForce = false;
    bool mOpenAbove = false;
};

}  // namespace Pelmar
