"""The exception that quorlin raises for a line its parser refuses."""


class ParseError(ValueError):
    """A line that the parser refuses.

    message   the parser's message: in the classic syntax "Syntax error",
              "Number out of range" or "Nesting too deep (limit is 1000)";
              in the standard syntax one that names the fault, such as
              "unknown function 'sinn'" or "expected ')' to close '(' at 4"
    position  the index into text where the parser gave up (white space
              skipped; len(text) at the end of the line)
    text      the line

    str() shows the message, the line and a caret under the position; of a
    line longer than 4096 characters, only the 80 around the position.
    """

    def __init__(self, message: str, position: int, text: str) -> None:
        super().__init__(message, position, text)
        self.message = message
        self.position = position
        self.text = text

    # A line longer than this is shown as a window around the position.
    LONG_LINE = 4096
    WINDOW = 80

    def __str__(self) -> str:
        text, position, before, after = self.text, self.position, "", ""
        if len(text) > self.LONG_LINE:
            # At most WINDOW characters of the line, the position inside them
            # (toward the middle where the line allows), "..." for the rest.
            start = min(max(0, position - self.WINDOW // 2), len(text) - self.WINDOW)
            end = start + self.WINDOW
            before = "..." if start > 0 else ""
            after = "..." if end < len(text) else ""
            text, position = text[start:end], position - start
        # The caret lines up with the character at the position; tabs before
        # it are kept so that a terminal shifts both lines alike.
        lead = " " * len(before) + "".join("\t" if c == "\t" else " " for c in text[:position])
        shown = before + text.replace("\n", " ").replace("\r", " ") + after
        return f"{self.message} at position {self.position}:\n  {shown}\n  {lead}^"

    def __reduce__(self):
        return (type(self), (self.message, self.position, self.text))
