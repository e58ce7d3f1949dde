import type { Guide } from "./guide";

export const guideEn: Guide = {
  ui: { setupTab: "Set up your lab", teachTab: "Teaching", copy: "Copy", copied: "Copied", notice: null },
  setup: {
    title: "Set up your lab",
    intro: "Once, at the start: put Talvek Kiv on your computer, add the students' computers, and place them where they stand in the room. About 20 minutes for 30 PCs.",
    needTitle: "What you need",
    need: [
      "**Your computer**: a Mac, Windows or Linux PC that is on during lessons. The students' computers connect to it.",
      "**The students' computers**, on the same network as yours.",
      "**Internet** only to get the software. Everything else works without it.",
    ],
    steps: [
      {
        id: "install",
        title: "Install Talvek Kiv on your computer",
        body: ["Install the teacher app on the computer you teach from, then let it accept connections from the students' computers."],
        ways: [
          {
            system: "windows",
            label: "Windows",
            body: [
              "Run the Talvek Kiv setup program, choose **Teacher's computer** and follow it to the end.",
              "When *Windows Defender Firewall* asks about Talvek Kiv, tick **Private networks** and press **Allow access**.",
            ],
          },
          {
            system: "mac",
            label: "Mac",
            body: [
              "Open the Talvek Kiv disk image and drag **Talvek Kiv** into **Applications**.",
              "The first time it starts, macOS asks whether Talvek Kiv may accept incoming network connections: press **Allow**.",
            ],
          },
          {
            system: "linux",
            label: "Linux",
            body: ["In a terminal, install the package and open the port the students' computers use:"],
            commands: [
              { title: "Install Talvek Kiv", code: "sudo apt install ./talvek-kiv_amd64.deb", shell: "Terminal" },
              { title: "Allow the students' computers in (only with a firewall such as ufw)", code: "sudo ufw allow 7401/tcp", shell: "Terminal" },
            ],
            after: ["Then start **Talvek Kiv** from the applications menu."],
          },
        ],
        tip: "For IT staff there are instructions per system on the network and the firewall: the students' computers reach this computer on TCP port 7401.",
      },
      {
        id: "create",
        title: "Create your lab",
        body: [
          "The first screen, **Set Up Talvek Kiv**, asks for a lab name (for example *Computer Lab 2 · Building B*), your name and a PIN of at least 6 digits or letters, twice. Then press **Create Admin Account**.",
          "You are now the lab admin. If you forget your PIN, another lab admin can set a new one.",
        ],
        pictures: [{ shot: "setup", caption: "The first screen: name the lab and create your account." }],
      },
      {
        id: "add-pcs",
        title: "Add the students' computers",
        body: ["Press **Add PCs** on the left, then **Open for 10 minutes**. A 6-digit code appears. Then, on each student's computer:"],
        ways: [
          {
            system: "windows",
            label: "Windows",
            body: [
              "Run the Talvek Kiv setup program, choose **Student's computer** and type the code.",
              "The computer then waits for your approval.",
            ],
          },
          {
            system: "linux",
            label: "Linux",
            body: ["In a terminal:"],
            commands: [
              { title: "Install the student agent", code: "sudo apt install ./talvek-kiv-agent_amd64.deb", shell: "Terminal" },
              { title: "Join the lab with the code shown on your screen", code: "sudo kiv-agentd pair 123456", shell: "Terminal" },
              { title: "Start the agent whenever the computer starts", code: "sudo systemctl enable --now kiv-agentd", shell: "Terminal" },
            ],
            after: ["Use the code shown on your screen in place of `123456`."],
          },
        ],
        after: ["Back on your computer, approve each computer under **Waiting to join**, or press **Approve All**."],
        pictures: [{ shot: "add-pcs", caption: "The code, and the computers waiting for your approval." }],
      },
      {
        id: "room",
        title: "Put the computers where they stand",
        body: [
          "Rename each computer to the name written on it: **⋯ → Rename…**. The next free number is offered, so Enter is often enough.",
          "Press **Room**, then **Place PCs in Order**. Press **Arrange Room** to drag the others to their desks, then **Done**.",
          "From then on, **Row 2** selects a whole row.",
        ],
        pictures: [
          { shot: "room-start", caption: "A new room: place the computers in order, or by hand." },
          { shot: "room", caption: "The room as you see it from the front." },
        ],
      },
      {
        id: "teachers",
        title: "Add the other teachers",
        body: [
          "**Settings** → **Teachers and PINs** → **Add Teacher…**: type their name and a first PIN, and tell them the PIN in person.",
          "Turn on **Lab admin** to add a second admin.",
          "Each teacher logs in with their own name and PIN.",
        ],
        pictures: [{ shot: "add-teacher", caption: "Add a teacher, or a second lab admin." }],
      },
      {
        id: "check",
        title: "Check that it works",
        body: [
          "Each computer is a tile with a small picture of its screen, and a green dot when it is online.",
          "Press **Lock**: every student screen shows *Eyes on the teacher*. Then press **Unlock**.",
        ],
        pictures: [{ shot: "grid", caption: "Your lab, ready to teach." }],
        lockPreview: true,
      },
    ],
    doneTitle: "That's it",
    done: [
      "Before each lesson: open Talvek Kiv and log in. The **Teaching** guide shows the rest.",
      "In Talvek Kiv, **Help** on the left opens these guides at any time, with no internet.",
    ],
  },
  teach: {
    title: "Teaching with Talvek Kiv",
    intro: "One lesson, from start to end. Keep it next to your computer.",
    sections: [
      {
        id: "start",
        title: "Start the lesson",
        list: [
          "Open Talvek Kiv and log in with your name and PIN.",
          "The students' computers appear as tiles with a small picture of each screen. Green dot = online.",
          "Top right: **Grid** shows them in a list, **Room** where they stand.",
        ],
        pictures: [{ shot: "grid", caption: "Every computer at a glance; the bar at the bottom acts on them." }],
      },
      {
        id: "choose",
        title: "Choose who an action goes to",
        table: {
          head: ["To choose", "Do this"],
          rows: [
            ["One or a few computers", "Click their tiles (click again to unselect)"],
            ["A whole row", "Room view: click **Row 2**"],
            ["A computer or a student by name", "**⌘ F** (Mac) or **Ctrl F** (Windows), then type the name"],
            ["Everyone shown", "**⌘ A** (Mac) or **Ctrl A** (Windows)"],
            ["Nobody (= every online computer)", "**Esc**"],
          ],
        },
        after: [
          "The bar at the bottom always says who the next action goes to: *3 selected* or *All 30 online*.",
          "**Right-click** a computer for everything you can do to it: Lock, Message, Send Files, Get Info, Restart, and for lab admins Rename and Remove. With several selected, right-click one of them to act on all of them.",
        ],
      },
      {
        id: "bar",
        title: "The bar at the bottom",
        table: {
          head: ["Button", "What happens"],
          rows: [
            ["**Lock** (key **L**)", "Screens show *Eyes on the teacher*. Press **Unlock** when ready"],
            ["**⌄** next to Lock", "**Lock with Message…**: your own words on the lock screen. **Blank Screens**: black screens, eyes to the front"],
            ["**Message**", "A note on their screens until they press OK"],
            ["**Open**", "Opens a website on their computers"],
            ["**Internet**", "**Turn Internet Off** (Talvek Kiv and the lab's own network still work) or **On**; **Block Websites…** (such as youtube.com) or **Allow All Websites**"],
            ["**Send Files**", "Choose or drop files (up to 20, 200 MB). They are saved in the students' **Documents › Talvek Kiv** and a window lists them; nothing opens by itself. A computer with nobody logged in gets them at the next log-in"],
            ["**Present**", "Your screen on theirs: **Full Screen** (they watch; keyboard and mouse wait) or **In a Window** (they follow along). Talvek Kiv moves out of the way; **Stop Presenting** is at the bottom right of your screen"],
            ["**View** on a tile", "One computer's screen in full: point at its tile and press **View** (also: double-click the tile, or **Space**)"],
            ["**⋯ → Get Info**", "Who is logged in, what is open, the computer's details"],
            ["**⋯ → Turn On**", "Switches on computers that are off"],
            ["**⋯ → Restart / Shut Down / Log Out**", "Asks first. Unsaved work is lost"],
          ],
        },
        after: ["In the full-screen view, **← →** go to the next computer and **Esc** closes. The student sees *Teacher is viewing* while it is open, and the view is written in the activity log."],
      },
      {
        id: "tiles",
        title: "What the tiles tell you",
        table: {
          head: ["You see", "It means"],
          rows: [
            ["Orange **Hand**", "The student needs help (below)"],
            ["**Locked**", "The screen is locked"],
            ["**Not ready**", "Lock, messages and websites cannot reach this computer; it fixes itself within a minute, or the student logs out and in. Press it to see why"],
            ["**Not connected**", "The computer is on but Talvek Kiv is not answering on it: restart it, or tell the lab admin"],
            ["**Didn't lock** · **Try Again**", "That computer did not answer in time. Press **Try Again**; the note also goes away once the computer catches up"],
            ["Grey, **Offline**", "Switched off or not on the network"],
          ],
        },
      },
      {
        id: "hands",
        title: "Raised hands",
        body: ["**Help queue** on the left lists them, oldest first, with what the student wrote. **View** shows that computer; **Done** once you have helped."],
        pictures: [{ shot: "help-queue", caption: "Raised hands, oldest first." }],
      },
      {
        id: "end",
        title: "End the lesson",
        list: [
          "**Unlock** everyone, if locked.",
          "If you like, **⋯ → Shut Down**. Student PCs allow it depending on how they were set up.",
          "Log out: your name at the bottom left → **Log Out**, or close Talvek Kiv.",
        ],
      },
      {
        id: "remember",
        title: "Remember",
        body: ["Use it for teaching, during lab lessons. Students always know when you view their screen in full. Do not photograph students' screens. Keep your PIN to yourself."],
      },
    ],
  },
  lockPreview: { date: "Monday, 9 November", context: "Teacher A · Computer Lab 1", caption: "What the students see when you press Lock." },
};
