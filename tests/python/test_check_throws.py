"""scripts/check-throws over a small source tree of its own: every plain throw
of a library exception it must refuse, and the throws it must let through.

Each source below marks the lines the script must report with "// refused";
the marks are comments, which the script blanks out before it reads."""

import os
import re
import subprocess
import sys

import pytest

CLASSES = """
namespace qvn {
class Exception : public std::exception, public boost::exception {};
class QVAPIException : public Exception {
 public:
  explicit QVAPIException(std::string message);
};
}  // namespace qvn
"""

REFUSED = {
    "built": 'void f() { throw QVAPIException("z"); }  // refused\n',
    "qualified": 'void f() { throw ::qvn::QVAPIException("z"); }  // refused\n',
    "braces": 'void f() { throw QVAPIException{"z"}; }  // refused\n',
    "next line": 'void f() {\n  throw  // refused\n      QVAPIException("z");\n}\n',
    "maker": ('QVAPIException failure(int n) { return QVAPIException("z"); }\n'
              "void f() { throw failure(1); }  // refused\n"),
    "lambda maker": ('auto fail = [] { return QVAPIException("z"); };\n'
                     "void f() { throw fail(); }  // refused\n"),
    "named": 'void f() {\n  QVAPIException e("z");\n  throw e;  // refused\n}\n',
    "named, braces": 'void f() {\n  QVAPIException e{"z"};\n  throw e;  // refused\n}\n',
    "named, default": "void f() {\n  qvn::Exception e;\n  throw e;  // refused\n}\n",
    "copy of a temporary": ('void f() {\n  const QVAPIException e =\n      QVAPIException("z");\n'
                            "  throw e;  // refused\n}\n"),
    "auto": 'void f() {\n  auto e = QVAPIException("z");\n  throw e;  // refused\n}\n',
    "auto from a maker": ('QVAPIException failure(int n) { return QVAPIException("z"); }\n'
                          "void f() {\n  auto e = failure(1);\n  throw e;  // refused\n}\n"),
    "moved": 'void f() {\n  QVAPIException e("z");\n  throw std::move(e);  // refused\n}\n',
    "parenthesised": 'void f() {\n  QVAPIException e("z");\n  throw (e);  // refused\n}\n',
    "moved temporary": 'void f() { throw std::move(QVAPIException("z")); }  // refused\n',
    "moved braces": 'void f() { throw std::move(QVAPIException{"z"}); }  // refused\n',
    "caught": ("void f() {\n  try {\n    g();\n  } catch (const qvn::QVAPIException& e) {\n"
               "    throw e;  // refused\n  }\n}\n"),
    "parameter": "void f(const QVAPIException& e) { throw e; }  // refused\n",
    "pointer": "void f(QVAPIException* p) { throw *p; }  // refused\n",
    "held": ("void f(std::unique_ptr<QVAPIException> p) {\n"
             "  throw *p;  // refused\n}\n"),
}

ALLOWED = {
    "rethrow": "void f() {\n  try {\n    g();\n  } catch (const QVAPIException&) {\n    throw;\n  }\n}\n",
    "with location": 'void f() {\n  QVAPIException e("z");\n  BOOST_THROW_EXCEPTION(e);\n}\n',
    "standard": 'void f() {\n  std::runtime_error e("z");\n  throw e;\n  throw std::runtime_error("z");\n}\n',
    "shadowed": ('void f() {\n  QVAPIException e("z");\n  {\n    std::runtime_error e("x");\n'
                 "    throw e;\n  }\n}\n"),
    "standard caught": "void f() {\n  try {\n    g();\n  } catch (const std::exception& e) {\n    throw e;\n  }\n}\n",
    "in text": ('void f() {\n  QVAPIException e("z");\n  // throw e;\n'
                '  log("throw QVAPIException(\\"z\\")");\n}\n'),
    "optional held": "void f(std::optional<QVAPIException> e) { throw std::move(e); }\n",
}


def file_name(label):
    return re.sub(r"\W+", "_", label) + ".cpp"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    (root / "exception.hpp").write_text(CLASSES)
    for label, text in {**REFUSED, **ALLOWED}.items():
        (root / file_name(label)).write_text(text)
    # A member declared in the header of the same name.
    (root / "member.hpp").write_text("class Holder {\n  QVAPIException error_;\n};\n")
    (root / "member.cpp").write_text("void Holder::f() { throw error_; }  // refused\n")
    script = os.path.join(os.environ["QVN_SOURCE_DIR"], "scripts", "check-throws")
    result = subprocess.run([sys.executable, script, str(root)], capture_output=True, text=True)
    found = set()
    for line in result.stderr.splitlines():
        where = re.match(r"(.+?):(\d+): plain throw of \w+; use BOOST_THROW_EXCEPTION$", line)
        if where:
            found.add((os.path.basename(where.group(1)), int(where.group(2))))
    return result, found


def marked(name, text):
    return {(name, number) for number, line in enumerate(text.splitlines(), 1) if "// refused" in line}


@pytest.mark.parametrize("label", sorted(REFUSED))
def test_refused_forms_are_reported_at_their_line(report, label):
    result, found = report
    assert result.returncode == 1
    expected = marked(file_name(label), REFUSED[label])
    assert expected and {f for f in found if f[0] == file_name(label)} == expected, result.stderr


def test_a_member_named_in_the_header_is_refused(report):
    _, found = report
    assert ("member.cpp", 1) in found


@pytest.mark.parametrize("label", sorted(ALLOWED))
def test_allowed_forms_pass(report, label):
    result, found = report
    assert not {f for f in found if f[0] == file_name(label)}, result.stderr
