#!/usr/bin/python3
"""Writes a generated sample mailbox for the demonstration server.

Usage: sample_mailbox.py OUT_DIR USER_ADDRESS

Writes the messages as .eml files (CRLF line ends, each dated by its modification time) into
OUT_DIR and prints one line per batch to add, oldest first within each folder:
    FOLDER<TAB>FLAGS<TAB>FILE FILE ...
FLAGS are maildir flag letters, "-" for none.
Folder names are as Dovecot stores them (modified UTF-7). The content is made up here, from a
fixed seed, so every run gives the same mailbox; only the dates follow the clock, so that the
newest messages are from today.
"""

import os
import random
import struct
import sys
import time
import zlib
from email.message import EmailMessage
from email.policy import SMTP
from email.utils import format_datetime, formataddr, make_msgid
from datetime import datetime, timezone

PEOPLE = [
    ("Élodie Martin", "elodie.martin@exemple.fr"),
    ("François Lefèvre", "francois.lefevre@exemple.fr"),
    ("Zoé Dubois", "zoe.dubois@exemple.org"),
    ("Hélène Garçon", "helene.garcon@acme.example"),
    ("Jérôme Noël", "jerome.noel@acme.example"),
    ("Chloé Bénard", "chloe.benard@exemple.org"),
    ("Loïc Ménard", "loic@atelier.example"),
    ("Agnès Rivière", "agnes.riviere@exemple.fr"),
]
SENDERS = [  # (name, address, list-id or None): lists fill the newsletter categories
    ("Voyages Été", "nouvelles@voyages.example", "<nouvelles.voyages.example>"),
    ("La Gazette du quartier", "gazette@quartier.example", "<gazette.quartier.example>"),
    ("Banque Exemple", "alertes@banque.example", None),
    ("Boutique Déco", "promo@deco.example", "<promo.deco.example>"),
]
TOPICS = [
    "Réunion de lundi", "Compte rendu de l'atelier", "Déjeuner jeudi ?", "Facture n°{n}",
    "Photos de l'été", "Planning du trimestre", "Question sur le devis", "Café à 10 h",
    "Relecture du rapport", "Billets de train", "Anniversaire de Zoé", "Nouveautés de la semaine",
    "Votre relevé de compte", "Offre spéciale : -30 % ce week-end", "Rappel : rendez-vous",
    "Idées pour la fête", "Contrat signé", "Préparation du salon", "Mise à jour du site",
]
LINES = [
    "Bonjour,", "Je vous envoie les éléments dont nous avons parlé.",
    "Pouvez-vous me dire ce que vous en pensez avant vendredi ?",
    "Merci d'avance pour votre retour.", "Le document est en pièce jointe.",
    "On se voit à la réunion de 14 h, salle Hêtre.",
    "Voici le récapitulatif : trois tâches, deux échéances, un café.",
    "J'ai ajouté quelques remarques en marge.", "Bonne journée,", "À bientôt !",
]
# (folder as stored, how many, who sends: "people", "lists", "me")
FOLDERS = [
    ("INBOX", 230, "mixed"),
    ("Clients", 25, "people"),
    ("Clients/Acme", 20, "people"),
    ("Factures", 15, "lists"),
    ("Voyages &AOk-t&AOk-", 12, "lists"),  # "Voyages été"
    ("Archives", 25, "people"),
    ("Sent", 30, "me"),
    ("Drafts", 3, "me"),
    ("Trash", 10, "mixed"),
    ("Junk", 8, "lists"),
]


def png(width, height, rgb):
    """A small plain-coloured PNG image."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def attachment(rng, n):
    kind = rng.choice(["csv", "png", "txt"])
    if kind == "csv":
        rows = ["date;libellé;montant"] + [
            f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)};Achat n°{i};{rng.randint(5, 500)},00"
            for i in range(rng.randint(3, 30))]
        return ("\r\n".join(rows) + "\r\n").encode("utf-8"), "text", "csv", f"relevé-{n}.csv"
    if kind == "png":
        colour = [rng.randint(0, 255) for _ in range(3)]
        return png(rng.randint(8, 64), rng.randint(8, 64), colour), "image", "png", f"photo {n}.png"
    text = "\r\n".join(rng.choice(LINES) for _ in range(rng.randint(5, 40))) + "\r\n"
    return text.encode("utf-8"), "text", "plain", f"notes-{n}.txt"


def message(rng, n, me, who, when):
    msg = EmailMessage(policy=SMTP)
    list_id = None
    if who == "me":
        sender = ("Moi", me)
        to = rng.choice(PEOPLE)
    elif who == "lists" or (who == "mixed" and rng.random() < 0.3):
        name, address, list_id = rng.choice(SENDERS)
        sender, to = (name, address), ("Moi", me)
    else:
        sender, to = rng.choice(PEOPLE), ("Moi", me)
    subject = rng.choice(TOPICS).format(n=1000 + n)
    if rng.random() < 0.2:
        subject = "Re: " + subject
    msg["From"] = formataddr(sender)
    msg["To"] = formataddr(to)
    msg["Subject"] = subject
    msg["Date"] = format_datetime(datetime.fromtimestamp(when, timezone.utc))
    msg["Message-ID"] = make_msgid(idstring=str(n), domain="demo.example")
    if list_id:
        msg["List-Id"] = list_id
        msg["List-Unsubscribe"] = f"<mailto:desinscription@{sender[1].split('@')[1]}>"
    paragraphs = [rng.choice(LINES) for _ in range(rng.randint(2, 8))]
    msg.set_content("\n\n".join(paragraphs) + "\n")
    if rng.random() < 0.5:
        items = "".join(f"<p>{p}</p>" for p in paragraphs)
        msg.add_alternative(
            f"<html><body style=\"font-family:sans-serif\"><h2>{subject}</h2>{items}"
            f"<p style=\"color:#666\">— {sender[0]}</p></body></html>\n", subtype="html")
    if rng.random() < 0.2:
        for _ in range(rng.randint(1, 2)):
            data, maintype, subtype, filename = attachment(rng, n)
            msg.add_attachment(data, maintype=maintype, subtype=subtype, filename=filename)
    return msg.as_bytes()


def flags_for(rng, folder, age_rank):
    if folder in ("Sent", "Drafts", "Trash", "Junk"):
        return "S"
    seen = age_rank > 12 and rng.random() < 0.85  # the newest ones are mostly unread
    flagged = rng.random() < 0.06
    return ("S" if seen else "") + ("F" if flagged else "")


def main():
    out, me = sys.argv[1], sys.argv[2]
    rng = random.Random(20240614)
    now = int(time.time())
    n = 0
    for folder, count, who in FOLDERS:
        # Oldest first, under an hour to five hours apart, the newest ten minutes old.
        batches = []
        times, when = [], now - 600
        for _ in range(count):
            times.append(when)
            when -= rng.randint(2400, 18000)
        for i in range(count):
            n += 1
            age_rank = count - 1 - i
            when = times[age_rank]
            path = os.path.join(out, f"m{n:04d}.eml")
            with open(path, "wb") as file:
                file.write(message(rng, n, me, who, when))
            os.utime(path, (when, when))
            flags = flags_for(rng, folder, age_rank)
            if batches and batches[-1][0] == flags:
                batches[-1][1].append(path)
            else:
                batches.append((flags, [path]))
        for flags, paths in batches:
            print(f"{folder}\t{flags or '-'}\t{' '.join(paths)}")


if __name__ == "__main__":
    main()
