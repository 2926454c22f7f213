// The built-ins the prelude adds, through a summary run: their property
// attributes, lengths and names, and the edge cases of their algorithms
// (holes, negative and fractional indices, array-likes, comparators and
// callbacks that throw, non-callable arguments, set-likes, iterators that
// must be closed).
#include <gtest/gtest.h>

#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/run.hpp"

namespace dl::scripting {
namespace {

struct Builtin {
  const char* expr;
  const char* expect;  // JSON of what `show` makes of the value
};

// The answers Node 20 gives for the built-ins it has.
const Builtin kAsNode[] = {
    {R"js(desc(Array.prototype, 'findLast'))js",
     R"js(["findLast",1,false,true,true,false])js"},
    {R"js(desc(Array.prototype, 'findLastIndex'))js",
     R"js(["findLastIndex",1,false,true,true,false])js"},
    {R"js(desc(Array.prototype, 'toSorted'))js",
     R"js(["toSorted",1,false,true,true,false])js"},
    {R"js(desc(Array.prototype, 'toReversed'))js",
     R"js(["toReversed",0,false,true,true,false])js"},
    {R"js(desc(Array.prototype, 'toSpliced'))js",
     R"js(["toSpliced",2,false,true,true,false])js"},
    {R"js(desc(Array.prototype, 'with'))js",
     R"js(["with",2,false,true,true,false])js"},
    {R"js(desc(TA, 'findLast'))js",
     R"js(["findLast",1,false,true,true,false])js"},
    {R"js(desc(TA, 'findLastIndex'))js",
     R"js(["findLastIndex",1,false,true,true,false])js"},
    {R"js(desc(TA, 'toSorted'))js",
     R"js(["toSorted",1,false,true,true,false])js"},
    {R"js(desc(TA, 'toReversed'))js",
     R"js(["toReversed",0,false,true,true,false])js"},
    {R"js(desc(TA, 'with'))js",
     R"js(["with",2,false,true,true,false])js"},
    {R"js(desc(String.prototype, 'isWellFormed'))js",
     R"js(["isWellFormed",0,false,true,true,false])js"},
    {R"js(desc(String.prototype, 'toWellFormed'))js",
     R"js(["toWellFormed",0,false,true,true,false])js"},
    {R"js(Object.keys(Array.prototype).concat(Object.keys(Set.prototype), Object.keys(String.prototype)))js",
     R"js([])js"},
    {R"js((() => { for (var k in [1]) if (k !== '0') return k; return 'none'; })())js",
     R"js("none")js"},
    {R"js((() => { try { new [].findLast(x => x); return 'constructed'; } catch (e) { return e.constructor.name; } })())js",
     R"js("TypeError")js"},
    {R"js([1, 2, 3, 4].findLast(x => x % 2 === 1))js",
     R"js(3)js"},
    {R"js([1, 2, 3, 4].findLastIndex(x => x % 2 === 1))js",
     R"js(2)js"},
    {R"js([1, 2].findLast(x => x > 5))js",
     R"js("undefined")js"},
    {R"js([1, 2].findLastIndex(x => x > 5))js",
     R"js(-1)js"},
    {R"js([1, , 3].findLast(x => x === undefined))js",
     R"js("undefined")js"},
    {R"js([1, , 3].findLastIndex(x => x === undefined))js",
     R"js(1)js"},
    {R"js(Array.prototype.findLast.call({length: 3, 0: 'a', 2: 'c'}, () => true))js",
     R"js("c")js"},
    {R"js(Array.prototype.findLastIndex.call({length: -1, 0: 'a'}, () => true))js",
     R"js(-1)js"},
    {R"js(Array.prototype.findLast.call('abc', c => c < 'c'))js",
     R"js("b")js"},
    {R"js((() => { var seen = []; [5, 6].findLast(function (v, i, o) { seen.push([v, i, o.length, this.t]); }, {t: 1}); return seen; })())js",
     R"js([[6,1,2,1],[5,0,2,1]])js"},
    {R"js([1].findLast(5))js",
     R"js("throws TypeError")js"},
    {R"js([].findLast())js",
     R"js("throws TypeError")js"},
    {R"js(Array.prototype.findLast.call(null, x => x))js",
     R"js("throws TypeError")js"},
    {R"js((() => { var a = [1, 2, 3]; return a.findLast((x, i) => { if (i === 2) a.length = 1; return x === 2; }); })())js",
     R"js("undefined")js"},
    {R"js([1, 2, 3].toReversed())js",
     R"js([3,2,1])js"},
    {R"js([1, , 3].toReversed())js",
     R"js([3,"undefined",1])js"},
    {R"js(Array.prototype.toReversed.call({length: 2, 0: 'x'}))js",
     R"js(["undefined","x"])js"},
    {R"js((() => { var a = [1, 2]; a.toReversed(); return a; })())js",
     R"js([1,2])js"},
    {R"js(Array.prototype.toReversed.call({length: 2 ** 32}))js",
     R"js("throws RangeError")js"},
    {R"js([3, 1, 10, 2].toSorted())js",
     R"js([1,10,2,3])js"},
    {R"js([3, 1, 10, 2].toSorted((a, b) => a - b))js",
     R"js([1,2,3,10])js"},
    {R"js([3, , 1, undefined].toSorted())js",
     R"js([1,3,"undefined","undefined"])js"},
    {R"js([1, 2].toSorted('x'))js",
     R"js("throws TypeError")js"},
    {R"js([2, 1].toSorted(() => { throw new RangeError('cmp'); }))js",
     R"js("throws RangeError")js"},
    {R"js((() => { var a = [2, 1]; a.toSorted(); return a; })())js",
     R"js([2,1])js"},
    {R"js(Array.prototype.toSorted.call({length: 2, 0: 'b', 1: 'a'}))js",
     R"js(["a","b"])js"},
    {R"js([].toSorted(null))js",
     R"js("throws TypeError")js"},
    {R"js([1, 2, 3, 4].toSpliced(1, 2))js",
     R"js([1,4])js"},
    {R"js([1, 2, 3].toSpliced(1, 0, 'a', 'b'))js",
     R"js([1,"a","b",2,3])js"},
    {R"js([1, 2, 3].toSpliced(-1))js",
     R"js([1,2])js"},
    {R"js([1, 2, 3].toSpliced())js",
     R"js([1,2,3])js"},
    {R"js([1, 2, 3].toSpliced(1))js",
     R"js([1])js"},
    {R"js([1, 2, 3].toSpliced(-10, 1))js",
     R"js([2,3])js"},
    {R"js([1, 2, 3].toSpliced(5, 1, 'z'))js",
     R"js([1,2,3,"z"])js"},
    {R"js([1, , 3].toSpliced(0, 0))js",
     R"js([1,"undefined",3])js"},
    {R"js([1, 2, 3].toSpliced(0, -5, 'x'))js",
     R"js(["x",1,2,3])js"},
    {R"js([1, 2, 3].toSpliced(1, Infinity))js",
     R"js([1])js"},
    {R"js(Array.prototype.toSpliced.call({length: 3, 0: 'a', 2: 'c'}, 1, 1))js",
     R"js(["a","c"])js"},
    {R"js([1, 2, 3].with(1, 'x'))js",
     R"js([1,"x",3])js"},
    {R"js([1, 2, 3].with(-1, 'x'))js",
     R"js([1,2,"x"])js"},
    {R"js([1, 2, 3].with(3, 'x'))js",
     R"js("throws RangeError")js"},
    {R"js([1, 2, 3].with(-4, 'x'))js",
     R"js("throws RangeError")js"},
    {R"js([1, , 3].with(0, 0))js",
     R"js([0,"undefined",3])js"},
    {R"js([1, 2].with('1', 9))js",
     R"js([1,9])js"},
    {R"js([1, 2].with(1.7, 9))js",
     R"js([1,9])js"},
    {R"js(Array.prototype.with.call({length: 2}, 0, 'a'))js",
     R"js(["a","undefined"])js"},
    {R"js(new Int8Array([1, 2, 3]).findLast(x => x < 3))js",
     R"js(2)js"},
    {R"js(new Int8Array([1, 2, 3]).findLastIndex(x => x > 5))js",
     R"js(-1)js"},
    {R"js(new Uint8Array([3, 1, 2]).toSorted())js",
     R"js({"Uint8Array":["1","2","3"]})js"},
    {R"js(new Float64Array([3, -1, 2]).toSorted((a, b) => b - a))js",
     R"js({"Float64Array":["3","2","-1"]})js"},
    {R"js(new Int16Array([1, 2, 3]).toReversed())js",
     R"js({"Int16Array":["3","2","1"]})js"},
    {R"js(new Int8Array([1, 2, 3]).with(-1, 300))js",
     R"js({"Int8Array":["1","2","44"]})js"},
    {R"js(new BigInt64Array([1n, 2n]).with(0, 5n))js",
     R"js({"BigInt64Array":["5","2"]})js"},
    {R"js(new BigInt64Array([1n]).with(0, 1))js",
     R"js("throws TypeError")js"},
    {R"js(new Int8Array(2).with(2, 1))js",
     R"js("throws RangeError")js"},
    {R"js(TA.findLast.call([1, 2], x => x))js",
     R"js("throws TypeError")js"},
    {R"js(new Int8Array([1]).toSorted('no'))js",
     R"js("throws TypeError")js"},
    {R"js('abc'.isWellFormed())js",
     R"js(true)js"},
    {R"js('a\uD800b'.isWellFormed())js",
     R"js(false)js"},
    {R"js('\uD83D\uDE00'.isWellFormed())js",
     R"js(true)js"},
    {R"js('\uDE00\uD83D'.isWellFormed())js",
     R"js(false)js"},
    {R"js('a\uD800b\uDC00'.toWellFormed() === 'a\uFFFDb\uFFFD')js",
     R"js(true)js"},
    {R"js('\uD83D\uDE00x'.toWellFormed() === '\uD83D\uDE00x')js",
     R"js(true)js"},
    {R"js(''.toWellFormed())js",
     R"js("")js"},
    {R"js(String.prototype.isWellFormed.call(null))js",
     R"js("throws TypeError")js"},
    {R"js(String.prototype.toWellFormed.call(12))js",
     R"js("12")js"},
    {R"js(String.prototype.isWellFormed.call({toString() { return '\uD800'; }}))js",
     R"js(false)js"},
    {R"js(Object.keys(Array.prototype[Symbol.unscopables]).sort())js",
     R"js(["at","copyWithin","entries","fill","find","findIndex","findLast","findLastIndex","flat","flatMap","includes","keys","toReversed","toSorted","toSpliced","values"])js"},
    {R"js(Function('var toSorted = 1, findLast = 2; with ([]) return [toSorted, findLast];')())js",
     R"js([1,2])js"},
    {R"js(desc(Error, 'captureStackTrace'))js",
     R"js(["captureStackTrace",2,false,true,true,false])js"},
    {R"js((() => { var o = {}; Error.captureStackTrace(o); return [typeof o.stack, Object.keys(o).length]; })())js",
     R"js(["string",0])js"},
    {R"js(Error.captureStackTrace(1))js",
     R"js("throws TypeError")js"},
};

// Built-ins Node 20 does not have yet: the answers their algorithms give.
const Builtin kByAlgorithm[] = {
    {R"js(desc(Iterator.prototype, 'map'))js",
     R"js(["map",1,false,true,true,false])js"},
    {R"js(desc(Iterator.prototype, 'reduce'))js",
     R"js(["reduce",1,false,true,true,false])js"},
    {R"js(desc(Iterator.prototype, 'toArray'))js",
     R"js(["toArray",0,false,true,true,false])js"},
    {R"js(desc(Iterator, 'from'))js",
     R"js(["from",1,false,true,true,false])js"},
    {R"js(desc(Promise, 'try'))js",
     R"js(["try",1,false,true,true,false])js"},
    {R"js(desc(globalThis, 'queueMicrotask'))js",
     R"js(["queueMicrotask",1,false,true,true,false])js"},
    {R"js([1, 2, 3].values().map((x, i) => x * 10 + i).toArray())js",
     R"js([10,21,32])js"},
    {R"js([1, 2, 3, 4, 5].values().filter(x => x % 2).drop(1).take(1).toArray())js",
     R"js([3])js"},
    {R"js([1, 2].values().flatMap(x => [x, x]).toArray())js",
     R"js([1,1,2,2])js"},
    {R"js([1].values().flatMap(x => 'ab').toArray())js",
     R"js("throws TypeError")js"},
    {R"js([1, 2, 3].values().reduce((a, b) => a + b))js",
     R"js(6)js"},
    {R"js([].values().reduce((a, b) => a + b))js",
     R"js("throws TypeError")js"},
    {R"js((() => { var log = []; function* g() { try { yield 1; yield 2; yield 3; } finally { log.push('closed'); } } return [g().take(1).toArray(), g().some(x => x === 2), g().find(x => x === 9), log]; })())js",
     R"js([[1],true,"undefined",["closed","closed","closed"]])js"},
    {R"js((() => { var log = []; var it = {__proto__: Iterator.prototype, next() { return {done: false, value: 1}; }, return() { log.push('return'); return {}; }}; var h = it.map(x => x); var a = h.return(); var h2 = it.map(x => x); h2.next(); h2.return(); return [a, log.length, h.next()]; })())js",
     R"js([{"proto":"Object","value":"undefined","done":true},2,{"proto":"Object","value":"undefined","done":true}])js"},
    {R"js((() => { var n = 0, it = {next() {}, return() { n++; return {}; }}; var name = f => { try { f(); return 'none'; } catch (e) { return e.constructor.name; } }; return [name(() => Iterator.prototype.map.call(it, 5)), name(() => Iterator.prototype.take.call(it, -1)), name(() => Iterator.prototype.drop.call(it, NaN)), n]; })())js",
     R"js(["TypeError","RangeError","RangeError",3])js"},
    {R"js(new Iterator())js",
     R"js("throws TypeError")js"},
    {R"js((() => { class I extends Iterator { next() { return {done: true}; } } return [new I() instanceof Iterator, new I().toArray().length]; })())js",
     R"js([true,0])js"},
    {R"js(Iterator.from({next() { return {done: false, value: 7}; }}).take(2).toArray())js",
     R"js([7,7])js"},
    {R"js(Iterator.from('ab').toArray())js",
     R"js(["a","b"])js"},
    {R"js(Iterator.from(5))js",
     R"js("throws TypeError")js"},
    {R"js([Object.prototype.toString.call([].values().map(x => x)), Object.prototype.toString.call(Iterator.prototype)])js",
     R"js(["[object Iterator Helper]","[object Iterator]"])js"},
    {R"js(Promise.try((a, b) => a + b, 1, 2))js",
     R"js(3)js"},
    {R"js(Promise.try(() => { throw new RangeError('x'); }))js",
     R"js("throws RangeError")js"},
    {R"js(Promise.try.call(5, () => 1))js",
     R"js("throws TypeError")js"},
    {R"js((async () => { var seen = []; queueMicrotask(() => seen.push('task')); seen.push('sync'); await null; return seen; })())js",
     R"js(["sync","task"])js"},
    {R"js(queueMicrotask(5))js",
     R"js("throws TypeError")js"},
    {R"js(desc(Error, 'isError'))js",
     R"js(["isError",1,false,true,true,false])js"},
    {R"js((() => { class E extends Error {} return [Error.isError(new TypeError('x')), Error.isError(new E()), Error.isError({__proto__: Error.prototype}), Error.isError({[Symbol.toStringTag]: 'Error'}), Error.isError(new Proxy(new Error(), {})), Error.isError('Error'), Error.isError()]; })())js",
     R"js([true,true,false,false,false,false,false])js"},
    {R"js(desc(Atomics, 'pause'))js",
     R"js(["pause",0,false,true,true,false])js"},
    {R"js([Atomics.pause(), Atomics.pause(3), Atomics.pause(-0), Atomics.pause(-2)])js",
     R"js(["undefined","undefined","undefined","undefined"])js"},
    {R"js(Atomics.pause(1.5))js",
     R"js("throws TypeError")js"},
    {R"js(Atomics.pause('1'))js",
     R"js("throws TypeError")js"},
    {R"js(Atomics.pause(Infinity))js",
     R"js("throws TypeError")js"},
    {R"js(desc(Array, 'fromAsync'))js",
     R"js(["fromAsync",1,false,true,true,false])js"},
    {R"js(desc(Object, 'groupBy'))js",
     R"js(["groupBy",2,false,true,true,false])js"},
    {R"js(desc(Map, 'groupBy'))js",
     R"js(["groupBy",2,false,true,true,false])js"},
    {R"js(desc(Promise, 'withResolvers'))js",
     R"js(["withResolvers",0,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'union'))js",
     R"js(["union",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'intersection'))js",
     R"js(["intersection",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'difference'))js",
     R"js(["difference",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'symmetricDifference'))js",
     R"js(["symmetricDifference",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'isSubsetOf'))js",
     R"js(["isSubsetOf",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'isSupersetOf'))js",
     R"js(["isSupersetOf",1,false,true,true,false])js"},
    {R"js(desc(Set.prototype, 'isDisjointFrom'))js",
     R"js(["isDisjointFrom",1,false,true,true,false])js"},
    {R"js(Object.keys(Object).concat(Object.keys(Map), Object.keys(Promise), Object.keys(Array)))js",
     R"js([])js"},
    {R"js(Object.groupBy([1, 2, 3, 4], x => x % 2 ? 'odd' : 'even'))js",
     R"js({"proto":"null","odd":[1,3],"even":[2,4]})js"},
    {R"js(Object.groupBy('abca', c => c))js",
     R"js({"proto":"null","a":["a","a"],"b":["b"],"c":["c"]})js"},
    {R"js(Object.groupBy([1, 2], (x, i) => i))js",
     R"js({"0":[1],"1":[2],"proto":"null"})js"},
    {R"js(Object.groupBy([1], () => Symbol.iterator)[Symbol.iterator])js",
     R"js([1])js"},
    {R"js(Object.groupBy([1], 5))js",
     R"js("throws TypeError")js"},
    {R"js(Object.groupBy(null, x => x))js",
     R"js("throws TypeError")js"},
    {R"js(Object.groupBy({length: 1, 0: 'a'}, x => x))js",
     R"js("throws TypeError")js"},
    {R"js((() => { var closed = 0; var it = {[Symbol.iterator]() { return {next() { return {done: false, value: 1}; }, return() { closed++; return {}; }}; }}; try { Object.groupBy(it, () => { throw new RangeError('k'); }); } catch (e) { return [e.constructor.name, closed]; } })())js",
     R"js(["RangeError",1])js"},
    {R"js(Map.groupBy([1, -0, 0, 2], x => x === 2 ? 'two' : x))js",
     R"js({"Map":[[1,[1]],[0,["-0",0]],["two",[2]]]})js"},
    {R"js(Map.groupBy([{}, {}], x => x).size)js",
     R"js(2)js"},
    {R"js(Map.groupBy([], 1))js",
     R"js("throws TypeError")js"},
    {R"js((() => { var r = Promise.withResolvers(); return [Object.keys(r), r.promise instanceof Promise, typeof r.resolve, typeof r.reject]; })())js",
     R"js([["promise","resolve","reject"],true,"function","function"])js"},
    {R"js((() => { var r = Promise.withResolvers(); r.resolve(7); return r.promise; })())js",
     R"js(7)js"},
    {R"js((() => { var r = Promise.withResolvers(); r.reject(new RangeError('r')); return r.promise; })())js",
     R"js("throws RangeError")js"},
    {R"js(Promise.withResolvers.call(5))js",
     R"js("throws TypeError")js"},
    {R"js((() => { class P extends Promise {} return Promise.withResolvers.call(P).promise instanceof P; })())js",
     R"js(true)js"},
    {R"js(Array.fromAsync([1, Promise.resolve(2), 3]))js",
     R"js([1,2,3])js"},
    {R"js(Array.fromAsync({length: 2, 0: 'a', 1: Promise.resolve('b')}))js",
     R"js(["a","b"])js"},
    {R"js(Array.fromAsync((async function* () { yield 1; yield 2; })()))js",
     R"js([1,2])js"},
    {R"js(Array.fromAsync([1, 2], x => x * 10))js",
     R"js([10,20])js"},
    {R"js(Array.fromAsync([1], function (x, i) { return [x, i, this.t]; }, {t: 'T'}))js",
     R"js([[1,0,"T"]])js"},
    {R"js(Array.fromAsync([1], 5))js",
     R"js("throws TypeError")js"},
    {R"js((() => { try { var p = Array.fromAsync([1], 5); p.catch(() => {}); return p instanceof Promise; } catch (e) { return 'threw'; } })())js",
     R"js(true)js"},
    {R"js(Array.fromAsync([Promise.reject(new RangeError('r'))]))js",
     R"js("throws RangeError")js"},
    {R"js(Array.fromAsync(null))js",
     R"js("throws TypeError")js"},
    {R"js(Array.fromAsync.call(function () { this.made = arguments.length; }, [1, 2]))js",
     R"js({"0":1,"1":2,"proto":"other","made":0,"length":2})js"},
    {R"js(Array.fromAsync.call(function () { this.made = arguments.length; }, {length: 1, 0: 'x'}))js",
     R"js({"0":"x","proto":"other","made":1,"length":1})js"},
    {R"js(new Set([1, 2, 3]).union(new Set([3, 4])))js",
     R"js({"Set":[1,2,3,4]})js"},
    {R"js(new Set([1, 2, 3]).intersection(new Set([3, 2, 5])))js",
     R"js({"Set":[2,3]})js"},
    {R"js(new Set([1, 2, 3, 4]).intersection(new Set([3, 2])))js",
     R"js({"Set":[3,2]})js"},
    {R"js(new Set([1, 2, 3]).difference(new Set([2])))js",
     R"js({"Set":[1,3]})js"},
    {R"js(new Set([1, 2]).difference(new Set([2, 3, 4])))js",
     R"js({"Set":[1]})js"},
    {R"js(new Set([1, 2]).symmetricDifference(new Set([2, 3])))js",
     R"js({"Set":[1,3]})js"},
    {R"js(new Set([1]).isSubsetOf(new Set([1, 2])))js",
     R"js(true)js"},
    {R"js(new Set([1, 5]).isSubsetOf(new Set([1, 2])))js",
     R"js(false)js"},
    {R"js(new Set([1, 2]).isSupersetOf(new Set([2])))js",
     R"js(true)js"},
    {R"js(new Set([1]).isSupersetOf(new Set([1, 2])))js",
     R"js(false)js"},
    {R"js(new Set([1]).isDisjointFrom(new Set([2])))js",
     R"js(true)js"},
    {R"js(new Set([1, 2]).isDisjointFrom(new Set([2])))js",
     R"js(false)js"},
    {R"js(new Set([1, 2]).union(new Map([[3, 'x']])))js",
     R"js({"Set":[1,2,3]})js"},
    {R"js(new Set([1, 2, 3]).intersection({size: 1, has: x => x === 2, keys: () => [2].values()}))js",
     R"js({"Set":[2]})js"},
    {R"js(new Set([1]).union([1, 2]))js",
     R"js("throws TypeError")js"},
    {R"js(new Set([1]).union({size: -1, has() {}, keys() {}}))js",
     R"js("throws RangeError")js"},
    {R"js(new Set([1]).union({size: 1, has: 5, keys() {}}))js",
     R"js("throws TypeError")js"},
    {R"js(Set.prototype.union.call([1], new Set()))js",
     R"js("throws TypeError")js"},
    {R"js((() => { var closed = 0; var other = {size: 1, has() {}, keys() { return {next() { return {done: false, value: 9}; }, return() { closed++; return {}; }}; }}; return [new Set([1]).isSupersetOf(other), closed]; })())js",
     R"js([false,1])js"},
};

// Runs every expression (awaited) and shows its value, or the constructor
// name of what it threw, in a form JSON keeps apart (holes, -0, Maps, Sets).
constexpr const char* kHarness = R"js(
var TA = Object.getPrototypeOf(Int8Array.prototype);
function desc(o, k) {
  var d = Object.getOwnPropertyDescriptor(o, k);
  if (!d) return "missing";
  var f = d.value;
  return [f.name, f.length, d.enumerable, d.writable, d.configurable, Object.prototype.hasOwnProperty.call(f, "prototype")];
}
function show(v) {
  if (v === undefined) return "undefined";
  if (typeof v === "number") return Object.is(v, -0) ? "-0" : isFinite(v) ? v : String(v);
  if (typeof v === "bigint") return v + "n";
  if (typeof v === "symbol") return v.toString();
  if (typeof v === "function") return "function " + v.name + "/" + v.length;
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) return Array.from({length: v.length}, function (_, k) { return k in v ? show(v[k]) : "<hole>"; });
  if (v instanceof Map) return {Map: Array.from(v, function (e) { return [show(e[0]), show(e[1])]; })};
  if (v instanceof Set) return {Set: Array.from(v, show)};
  if (ArrayBuffer.isView(v)) { var o = {}; o[Object.prototype.toString.call(v).slice(8, -1)] = Array.from(v, String); return o; }
  if (v instanceof Promise) return "promise";
  var p = Object.getPrototypeOf(v), out = {proto: p === null ? "null" : p === Object.prototype ? "Object" : "other"};
  Reflect.ownKeys(v).forEach(function (k) { out[String(k)] = show(v[k]); });
  return out;
}
async function check(f) {
  try { return show(await f()); } catch (e) { return "throws " + (e && e.constructor && e.constructor.name); }
}
async function summarize() {
  var out = [];
  for (var i = 0; i < CASES.length; i++) out.push(await check(CASES[i]));
  return out;
}
)js";

void expect_table(const Builtin* table, std::size_t n) {
  std::string source = std::string(kHarness) + "var CASES = [\n";
  for (std::size_t i = 0; i < n; ++i) source += "async () => " + std::string(table[i].expr) + ",\n";
  source += "];\n";
  auto r = run_script_summary(source, json::Value::array(), json::Value());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << *r->error;
  const auto& got = r->result->as_array();
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    auto want = json::parse(table[i].expect);
    ASSERT_TRUE(want) << table[i].expect;
    EXPECT_EQ(json::to_text(got[i]), json::to_text(*want)) << table[i].expr;
  }
}

TEST(ScriptBuiltins, AnswerAsNodeDoes) { expect_table(kAsNode, std::size(kAsNode)); }

TEST(ScriptBuiltins, AnswerAsTheirAlgorithmsSay) { expect_table(kByAlgorithm, std::size(kByAlgorithm)); }

// A script may replace what the built-ins are made of without changing them.
TEST(ScriptBuiltins, UseTheOriginalsTheyTookAtTheStart) {
  auto r = run_script_summary(
      "Array.prototype.sort = function () { return 'mine'; }; Map.prototype.set = null; Set.prototype.values = null;"
      " Reflect.apply = null; Function.prototype.call = null; Object.create = null; WeakMap.prototype.get = null;"
      " function summarize() { return [[3, 1, 2].toSorted(), Object.groupBy([1, 2], function (x) { return x % 2; }),"
      " Array.from(new Set([1, 2]).union(new Set([2, 3])).keys()),"
      " Iterator.from({next: function () { return {done: false, value: 4}; }}).map(function (x) { return x + 1; })"
      ".take(2).toArray()]; }",
      json::Value::array(), json::Value());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << *r->error;
  EXPECT_EQ(json::to_text(*r->result), R"([[1,2,3],{"0":[2],"1":[1]},[1,2,3],[5,5]])");
}

}  // namespace
}  // namespace dl::scripting
