"""The exception that quorlin raises for a line its parser refuses."""


class ParseError(ValueError):
    """A line that the parser refuses.

    message   the parser's message: "Syntax error", "Number out of range" or
              "Nesting too deep (limit is 1000)"
    position  the index into text where the parser gave up (white space
              skipped; len(text) at the end of the line)
    text      the line

    str() shows the message, the line and a caret under the position.
    """

    def __init__(self, message: str, position: int, text: str) -> None:
        super().__init__(message, position, text)
        self.message = message
        self.position = position
        self.text = text

    def __str__(self) -> str:
        # The caret lines up with the character at the position; tabs before
        # it are kept so that a terminal shifts both lines alike.
        lead = "".join("\t" if c == "\t" else " " for c in self.text[: self.position])
        shown = self.text.replace("\n", " ").replace("\r", " ")
        return f"{self.message} at position {self.position}:\n  {shown}\n  {lead}^"

    def __reduce__(self):
        return (type(self), (self.message, self.position, self.text))
