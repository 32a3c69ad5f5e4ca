#pragma once

#include <cassert>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace KZPLAT {

// A bag of typed values under text keys (ordered byte-wise). Values of any
// copyable type are stored behind a type-erased holder; every read names the
// type it expects and is refused when that is not the stored type.
// No lock of its own: filled by one thread before an event is posted, only
// read afterwards.
class EvtArgument {
 public:
  class ParamValue {
   public:
    class Content {
     public:
      virtual ~Content() = default;
      // A new heap copy of the holder, same dynamic type, value copied.
      virtual Content* clone() const = 0;
      // Readable name of the held value's type, the same text for the same
      // type everywhere in the program.
      virtual std::string getTypeId() const = 0;
      // The identity reads are checked against. Compared as type_info rather
      // than as text: two distinct types in anonymous namespaces of different
      // sources share one readable name.
      virtual const std::type_info& getType() const = 0;
    };

    template <class T>
    class ContentImpl : public Content {
     public:
      explicit ContentImpl(const T& v) : value(v) {}
      Content* clone() const override { return new ContentImpl<T>(value); }
      std::string getTypeId() const override {
        // Built once per type (thread-safe static initialisation), then copied.
        static const std::string id = typeName(typeid(T));
        return id;
      }
      const std::type_info& getType() const override { return typeid(T); }

      T value;
    };

    ParamValue() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<T, ParamValue>>>
    explicit ParamValue(const T& value) : _content(std::make_unique<ContentImpl<T>>(value)) {
      static_assert(std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>,
                    "event arguments must be copyable");
    }
    ParamValue(const ParamValue& other) : _content(other._content ? other._content->clone() : nullptr) {}
    ParamValue(ParamValue&& other) noexcept = default;
    ParamValue& operator=(const ParamValue& other) {
      if (this != &other) _content.reset(other._content ? other._content->clone() : nullptr);
      return *this;
    }
    ParamValue& operator=(ParamValue&& other) noexcept = default;
    ~ParamValue() = default;

    // Copies the stored value into *out when it is of type T. A different
    // type is a programming error: it fails the assertion and, should that
    // return, the result is false with *out untouched. An empty value or a
    // null out is false as well.
    template <class T>
    bool get(T* out) const {
      assert(out);
      if (!_content || !out) return false;
      const std::type_info& typeOrig = _content->getType();
      const std::type_info& typeDest = typeid(T);
      assert(typeOrig == typeDest);
      if (typeOrig != typeDest) return false;
      *out = static_cast<const ContentImpl<T>*>(_content.get())->value;
      return true;
    }

    // Type name of the stored value, empty when there is none.
    std::string getTypeId() const { return _content ? _content->getTypeId() : std::string(); }

   private:
    std::unique_ptr<Content> _content;
  };

  // Stores a copy of value under key, replacing whatever was there (of any
  // type). Always true.
  template <class T>
  bool setParam(const std::string& key, const T& value) {
    _params.insert_or_assign(key, ParamValue(value));
    return true;
  }

  // False when key is absent (out untouched); otherwise the typed read of
  // the stored value (see ParamValue::get).
  template <class T>
  bool getParam(const std::string& key, T* out) const {
    auto it = _params.find(key);
    if (it == _params.end()) return false;
    return it->second.get(out);
  }

  // Demangled name of a type as the compiler spells it.
  static std::string typeName(const std::type_info& type);

 private:
  std::map<std::string, ParamValue> _params;
};

}  // namespace KZPLAT
