// Ordered parallel map over the process-wide OpenMP worker pool.
//
// Per-tile packaging stages run here. Results come back in index order, and when several
// indices fail the error of the lowest one is returned, so the outcome does not depend on the
// number of threads (OMP_NUM_THREADS) or on which worker finished first.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel_support {

namespace detail {
template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// Calls fn(i) for every i in [0, count) on the worker pool. fn returns std::expected<T, E>
// and must not throw; calls for different indices must share no mutable state.
template <typename Fn>
[[nodiscard]] auto parallel_map(std::size_t count, Fn&& fn)
    -> std::expected<std::vector<typename std::invoke_result_t<Fn&, std::size_t>::value_type>,
                     typename std::invoke_result_t<Fn&, std::size_t>::error_type> {
  using Result = std::invoke_result_t<Fn&, std::size_t>;
  static_assert(detail::is_expected<Result>::value, "parallel_map needs a std::expected result");
  using T = typename Result::value_type;
  using E = typename Result::error_type;

  // Builds each result in its slot: no temporary to move from, which also keeps g++ 12 from
  // mistaking the moved-from temporary's buffer for a stack object.
  struct Call {
    Fn& fn;
    std::size_t index;
    operator Result() const { return fn(index); }  // NOLINT: converts by design
  };
  std::vector<std::optional<Result>> slots(count);
  const long long n = static_cast<long long>(count);
#pragma omp parallel for schedule(dynamic, 1)
  for (long long i = 0; i < n; ++i) {
    slots[static_cast<std::size_t>(i)].emplace(Call{fn, static_cast<std::size_t>(i)});
  }

  std::vector<T> out;
  out.reserve(count);
  for (auto& slot : slots) {
    if (!slot->has_value()) return std::unexpected<E>(std::move(*slot).error());
    out.push_back(std::move(**slot));
  }
  return out;
}

}  // namespace qel_support
