#pragma once
// A list of shared items that grows at the back and shrinks at the front (a history), and whose
// copies cost one reference count per block of items instead of one per item: a publisher can hand
// out the whole list on every change without copying it.
//
// Items sit in fixed blocks that copies share. A slot is written once, by the first copy that
// appends there (it claims the slot); a copy that finds its next slot claimed by another moves its
// last block to a fresh one, so no copy ever sees another's appends. Different copies may be used on
// different threads at once; one copy is no more thread-safe than any container.
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace riruza {

template <class T>
class SharedRun {
 public:
  using value_type = std::shared_ptr<T>;
  using size_type = std::size_t;
  static constexpr std::size_t kBlock = 64;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SharedRun::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return (*run_)[i_]; }
    pointer operator->() const { return &(*run_)[i_]; }
    reference operator[](difference_type n) const { return (*run_)[static_cast<std::size_t>(i_ + n)]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {run_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {run_, i_--}; }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class SharedRun;
    const_iterator(const SharedRun* run, difference_type i) : run_(run), i_(i) {}
    const SharedRun* run_ = nullptr;
    difference_type i_ = 0;
  };
  using iterator = const_iterator;

  SharedRun() = default;
  SharedRun(std::initializer_list<value_type> items) {
    for (const auto& item : items) push_back(item);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const value_type& operator[](std::size_t i) const {
    std::size_t at = first_ + i;
    return blocks_[at / kBlock]->slots[at % kBlock];
  }
  const value_type& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("SharedRun::at");
    return (*this)[i];
  }
  const value_type& front() const { return (*this)[0]; }
  const value_type& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::ptrdiff_t>(size_)}; }

  void push_back(value_type item) {
    std::size_t end = first_ + size_;
    std::size_t offset = end % kBlock;
    if (offset == 0) {
      // The last block is full (or there is none): a new block is this copy's alone.
      auto block = std::make_shared<Block>();
      block->claimed.store(1, std::memory_order_relaxed);
      blocks_.push_back(std::move(block));
    } else if (std::size_t free = offset; !blocks_.back()->claimed.compare_exchange_strong(free, offset + 1)) {
      auto own = std::make_shared<Block>();
      for (std::size_t i = blocks_.size() == 1 ? first_ : 0; i < offset; ++i) own->slots[i] = blocks_.back()->slots[i];
      own->claimed.store(offset + 1, std::memory_order_relaxed);
      blocks_.back() = std::move(own);
    }
    blocks_.back()->slots[offset] = std::move(item);
    ++size_;
  }

  void pop_front() {
    // Other copies may still read the slot; only a block nobody else holds lets its item go at once.
    if (blocks_.front().use_count() == 1) blocks_.front()->slots[first_].reset();
    ++first_;
    --size_;
    if (first_ == kBlock) {
      blocks_.erase(blocks_.begin());
      first_ = 0;
    }
  }

 private:
  struct Block {
    std::array<value_type, kBlock> slots;
    std::atomic<std::size_t> claimed{0};  // slots handed out, counted from the first
  };

  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t first_ = 0;  // where the first item sits in blocks_.front()
  std::size_t size_ = 0;
};

}  // namespace riruza
